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

# Imath's half type (16-bit float samples); its float conversion table lives in libImath.
find_package(Imath 3.1 REQUIRED)
