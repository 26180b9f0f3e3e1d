// Process entry of tessaline-watch.
#include <cstdio>

int main() {
  std::puts("tessaline-watch 1.0.1");
  return 0;
}
