// The blur kernels for the baseline instruction set.
#define BLUR_KERNEL_NS baseline
#define BLUR_KERNEL_TABLE baselineKernels
#include "blur_kernel.h"
