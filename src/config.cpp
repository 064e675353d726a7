/*
 * Defines the shared settings; only the endpoint gets an explicit initial value.
 */
#include "config.h"

namespace orvane {

std::string rollbar_key;
std::string rollbar_endpoint = "https://api.rollbar.com/api/1/item/";
CorsPolicy corsOrigins;

}  // namespace orvane
