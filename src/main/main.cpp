#include "main/program.h"

int main(int argc, char** argv) {
  return orvalesta::run_program(argc, argv);
}
