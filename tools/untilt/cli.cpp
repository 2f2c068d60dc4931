// The command-line tool.
#include "untilt/cli.h"
