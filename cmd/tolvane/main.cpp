#include <cstdio>

int main() {
  std::fprintf(stderr, "tolvane: not serving yet\n");
  return 0;
}
