# Every outside library the project uses, found once and exposed under one name each
# (qm::<name>), so that library CMakeLists.txt files never repeat the finding.
# All are Debian packages installed by ./dev.sh setup.

find_package(PkgConfig REQUIRED)
include(GoogleTest)

find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(QM_BUILD_BENCH AND NOT QM_SANITIZE)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(QM_PC_SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(QM_PC_VULKAN REQUIRED IMPORTED_TARGET vulkan)
pkg_check_modules(QM_PC_X11 REQUIRED IMPORTED_TARGET x11 xcb)
pkg_check_modules(QM_PC_HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(QM_PC_UNIBREAK REQUIRED IMPORTED_TARGET libunibreak)
pkg_check_modules(QM_PC_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(QM_PC_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(QM_PC_IMGUI REQUIRED IMPORTED_TARGET imgui)

function(qm_alias name)
  add_library(qm_dep_${name} INTERFACE)
  target_link_libraries(qm_dep_${name} INTERFACE ${ARGN})
  add_library(qm::${name} ALIAS qm_dep_${name})
endfunction()

qm_alias(fmt fmt::fmt)
qm_alias(spdlog spdlog::spdlog)
qm_alias(threads Threads::Threads)
qm_alias(json nlohmann_json::nlohmann_json)
qm_alias(toml tomlplusplus::tomlplusplus)
qm_alias(crypto OpenSSL::Crypto)
qm_alias(ssl OpenSSL::SSL OpenSSL::Crypto)
qm_alias(curl CURL::libcurl)
qm_alias(png PNG::PNG)
qm_alias(freetype Freetype::Freetype)
qm_alias(icu ICU::uc ICU::i18n)
qm_alias(sdl2 PkgConfig::QM_PC_SDL2)
qm_alias(vulkan PkgConfig::QM_PC_VULKAN)
qm_alias(x11 PkgConfig::QM_PC_X11)
# Debian's libshaderc.so and libshaderc_combined.a leave glslang's and SPIRV-Tools' symbols
# unresolved, so shaderc is linked from the static libraries as one group. glslang's split into
# libraries changes between releases (12 has MachineIndependent, OGLCompiler, HLSL and more;
# later ones fold most into libglslang.a), so only the four every release has are required, the
# others are taken where they exist, and a test link says plainly when the set does not do.
set(qm_glsl_libs "")
foreach(lib shaderc_combined glslang SPIRV-Tools-opt SPIRV-Tools)
  find_library(QM_LIB_${lib} NAMES ${lib})
  if(NOT QM_LIB_${lib})
    message(FATAL_ERROR "lib${lib}.a is missing: the WGSL compiler links shaderc statically from "
      "the packages libshaderc-dev, glslang-dev and spirv-tools (./dev.sh setup installs them)")
  endif()
  list(APPEND qm_glsl_libs ${QM_LIB_${lib}})
endforeach()
foreach(lib MachineIndependent GenericCodeGen OSDependent OGLCompiler HLSL SPIRV
    glslang-default-resource-limits)
  find_library(QM_LIB_${lib} NAMES ${lib})
  if(QM_LIB_${lib})
    list(APPEND qm_glsl_libs ${QM_LIB_${lib}})
  endif()
endforeach()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES "-Wl,--start-group;${qm_glsl_libs};-Wl,--end-group;Threads::Threads")
check_cxx_source_compiles([[
#include <shaderc/shaderc.h>
int main(int argc, char**) {
  shaderc_compiler_t compiler = shaderc_compiler_initialize();
  if (argc > 99) shaderc_compile_into_spv(compiler, "", 0, shaderc_compute_shader, "", "main", nullptr);
  shaderc_compiler_release(compiler);
}
]] QM_SHADERC_LINKS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT QM_SHADERC_LINKS)
  list(JOIN qm_glsl_libs "\n  " qm_glsl_list)
  message(FATAL_ERROR "shaderc does not link from these static libraries:\n  ${qm_glsl_list}\n"
    "a newer glslang or SPIRV-Tools may have moved symbols into a library not listed in "
    "cmake/QmDependencies.cmake; the failed link is in CMakeFiles/CMakeError.log")
endif()
qm_alias(shaderc "-Wl,--start-group;${qm_glsl_libs};-Wl,--end-group" qm::threads)
qm_alias(harfbuzz PkgConfig::QM_PC_HARFBUZZ)
qm_alias(unibreak PkgConfig::QM_PC_UNIBREAK)
qm_alias(secret PkgConfig::QM_PC_SECRET)
qm_alias(httplib PkgConfig::QM_PC_HTTPLIB)
qm_alias(imgui PkgConfig::QM_PC_IMGUI)

# Programs the tests call.
find_program(QM_SPIRV_VAL spirv-val)
find_program(QM_NODE node)
