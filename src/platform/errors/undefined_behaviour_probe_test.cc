// Overflows a signed integer, which UndefinedBehaviorSanitizer reports; a
// build whose findings only scroll past goes on to say so.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
  int sum = INT_MAX;
  sum += argc;  // argc is 1: the compiler cannot fold the overflow away
  std::printf("went on past undefined behaviour: %d\n", sum);
  return 0;
}
