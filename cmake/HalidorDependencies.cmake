# Every third-party package the engine uses, found once for all subsystems.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc imgcodecs calib3d ximgproc)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
# Header-only k-d tree (Debian 12 ships 1.4.3; the code is written to that API).
find_package(nanoflann 1.4 REQUIRED)

# OpenCV's headers warn under C++20 (enum arithmetic in mat.inl.hpp); treat them as system headers.
add_library(halidor_opencv INTERFACE)
target_include_directories(halidor_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(halidor_opencv INTERFACE ${OpenCV_LIBS})

# Headless OpenGL ES through EGL (Mesa's libEGL/libGLESv2 through glvnd on Linux).
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(GLESv2 REQUIRED IMPORTED_TARGET glesv2)

# LibRaw's thread-safe build (the raw loaders run on several threads at once).
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)

# OpenEXR (3.1 on Debian 12) and Imath (its half type for 16-bit float samples),
# through their CMake package configurations.
find_package(Imath 3.1 CONFIG REQUIRED)
find_package(OpenEXR CONFIG REQUIRED)

# Dear ImGui for the renderer's overlay hooks. Debian ships the core as a static library
# (pkg-config "imgui", position-independent, so it also links into shared modules) and the
# OpenGL 3 back end only as source, which is compiled here from its installed place for
# OpenGL ES 3 (<GLES3/gl3.h>, no loader). libimgui.a also holds a desktop-GL build of that
# back end; this target is linked before it, so the archive's copy is never pulled in.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
find_path(HALIDOR_IMGUI_BACKEND_INCLUDE_DIR imgui_impl_opengl3.h
          HINTS ${IMGUI_INCLUDE_DIRS} PATH_SUFFIXES backends)
find_file(HALIDOR_IMGUI_OPENGL3_SOURCE imgui_impl_opengl3.cpp
          HINTS /usr/share/doc/libimgui-dev/examples/backends ${IMGUI_PREFIX}/share/doc/libimgui-dev/examples/backends)
if(NOT HALIDOR_IMGUI_BACKEND_INCLUDE_DIR OR NOT HALIDOR_IMGUI_OPENGL3_SOURCE)
  message(FATAL_ERROR "Dear ImGui's OpenGL 3 back end (imgui_impl_opengl3.h and imgui_impl_opengl3.cpp) "
                      "was not found; install libimgui-dev (scripts/install-deps) or set "
                      "HALIDOR_IMGUI_BACKEND_INCLUDE_DIR and HALIDOR_IMGUI_OPENGL3_SOURCE.")
endif()
add_library(halidor_imgui_opengl3 STATIC ${HALIDOR_IMGUI_OPENGL3_SOURCE})
target_compile_definitions(halidor_imgui_opengl3 PUBLIC IMGUI_IMPL_OPENGL_ES3)
target_include_directories(halidor_imgui_opengl3 SYSTEM PUBLIC ${HALIDOR_IMGUI_BACKEND_INCLUDE_DIR})
target_link_libraries(halidor_imgui_opengl3 PUBLIC PkgConfig::IMGUI PkgConfig::GLESv2)

# Upper half: optimisers (NLopt's object interface; Debian builds it without AGS), the
# date formatting of the debug logger, XXH3 content hashes, the thumbnail database and the
# lock-free queue of its worker.
find_package(NLopt 2.7 CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp CONFIG REQUIRED)
find_path(HALIDOR_CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue/concurrentqueue.h REQUIRED)
add_library(halidor_concurrentqueue INTERFACE)
target_include_directories(halidor_concurrentqueue SYSTEM INTERFACE ${HALIDOR_CONCURRENTQUEUE_INCLUDE_DIR})
