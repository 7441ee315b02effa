# Windows x86-64 with the posix thread model of mingw-w64 (the win32 model
# has no std::thread in GCC 12). Linked statically so the .exe runs under
# wine or on Windows without the compiler's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VADRO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
