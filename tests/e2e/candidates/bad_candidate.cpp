// An executable that answers --version as the agent does but cannot serve as one, for
// the self-update's rollback tests. What it does otherwise is fixed when it is built
// (CANDIDATE_MODE): 1 fails at start with exit status 1, 2 exits with status 2 (which
// the unit does not restart), 3 runs and never connects, 4 floods its --version
// output.
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    if (CANDIDATE_MODE == 4) {
      for (;;) fputs("kelpo-agent 9.9.9 and more and more and more\n", stdout);
    }
    puts("kelpo-agent 9.9.9");
    return 0;
  }
  switch (CANDIDATE_MODE) {
    case 1:
      fputs("bad candidate: failing at start\n", stderr);
      return 1;
    case 2:
      fputs("bad candidate: exiting with status 2\n", stderr);
      return 2;
    default:
      for (;;) pause();
  }
}
