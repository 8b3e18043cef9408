// The image module this build made, for a program that is never installed (a test, a benchmark):
// lazy.cpp looks for it here after the places beside the program.
extern "C" const char* const obs_imageio_build_module = OBS_IMAGEIO_BUILD_MODULE;
