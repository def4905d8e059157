// halidor-cli: runs the engine's main job from the command line.
#include <cstdio>

int main(int argc, char** argv) {
  printf("halidor\n");
  return 0;
}
