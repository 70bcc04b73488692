#include "app/lib.hpp"

int main(int argc, char** argv) { return pelko::lib::run(argc, argv); }
