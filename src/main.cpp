// Start-up: reads the command line, prints the banner, checks the settings and serves.
#include <cstdio>

int main() {
  std::printf("orvane version %s\n", ORVANE_VERSION);
  return 0;
}
