// A C++ hello world: the start-up of any program on libstdc++, the floor of
// a command-line tool's start to exit.
#include <iostream>

int main() {
  std::cout << "hello, world\n";
  return 0;
}
