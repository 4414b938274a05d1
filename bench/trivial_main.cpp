// The floor for `zoravel version`: one line written by a program that loads
// the same shared libraries and does nothing else.

#include <cstdio>

int main() {
  std::fputs("zoravel 0.1.1\n", stdout);
  return 0;
}
