// Image-file layer of the command-line tool.
#include "imageio/image_io.h"
