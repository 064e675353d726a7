/*
 * Holds the process's one SpoolStats, created on the first call.
 */
#include "metrics/spool_stats.h"

namespace orvane {

SpoolStats& spoolStats() {
  static SpoolStats stats;
  return stats;
}

}  // namespace orvane
