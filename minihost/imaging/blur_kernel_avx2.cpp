// The blur kernels for AVX2 (this file is compiled with -mavx2; blur() calls it only where the
// processor has AVX2).
#define BLUR_KERNEL_NS avx2
#define BLUR_KERNEL_TABLE avx2Kernels
#include "blur_kernel.h"
