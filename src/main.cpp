#include "ui/cli/cli.h"
int main(int argc, char** argv) { return tamsel::ui::cli::run({argv, static_cast<size_t>(argc)}); }
