# Arrow and Parquet C++ come from the pyarrow wheel of the interpreter that builds us.
# Defines the imported target nyvalo::arrow and NYVALO_PYARROW_LIBDIR.
find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import pyarrow as pa; print(pa.__version__); print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.cpp_build_info.so_version)"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable by ${Python_EXECUTABLE}: run scripts/install.sh")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 NYVALO_PYARROW_VERSION)
list(GET _pa_lines 1 _pa_include)
list(GET _pa_lines 2 NYVALO_PYARROW_LIBDIR)
list(GET _pa_lines 3 _pa_so)

set(NYVALO_PYARROW_PINNED 26.0.1)
if(NOT NYVALO_PYARROW_VERSION STREQUAL NYVALO_PYARROW_PINNED)
  message(FATAL_ERROR "pyarrow ${NYVALO_PYARROW_PINNED} is required, found ${NYVALO_PYARROW_VERSION}")
endif()

add_library(nyvalo::arrow INTERFACE IMPORTED)
# The wheel is built with the new libstdc++ string ABI.
target_compile_definitions(nyvalo::arrow INTERFACE _GLIBCXX_USE_CXX11_ABI=1)
# Arrow headers are third-party: keep their warnings out of ours.
target_include_directories(nyvalo::arrow SYSTEM INTERFACE ${_pa_include})
target_link_libraries(nyvalo::arrow INTERFACE
  ${NYVALO_PYARROW_LIBDIR}/libparquet.so.${_pa_so}
  ${NYVALO_PYARROW_LIBDIR}/libarrow_compute.so.${_pa_so}
  ${NYVALO_PYARROW_LIBDIR}/libarrow.so.${_pa_so})
message(STATUS "pyarrow ${NYVALO_PYARROW_VERSION} at ${NYVALO_PYARROW_LIBDIR}")
