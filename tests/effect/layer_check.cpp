// What the effect's code can include: its own folders and the interface, nothing of the host or
// the tools. Compiled with the effect's include paths; a path that opens upwards fails the build.
#if !__has_include("effect/params.h") || !__has_include("host/dispatch.h")
#error "the effect's own headers are not reachable as the effect includes them"
#endif
#if !__has_include("strings/string_table.h") || !__has_include("abi/interface.h")
#error "the effect's own headers are not reachable as the effect includes them"
#endif
#if __has_include("minihost/src/state.h") || __has_include("minihost/host.h")
#error "a header of the host is reachable from the effect's code"
#endif
#if __has_include("imageio/imageio.h") || __has_include("tests/common/layers.h")
#error "a header of the tools or the tests is reachable from the effect's code"
#endif
