# Every dependency comes from Debian's packages; ./run.sh and ./test.sh install them.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(Threads REQUIRED)
pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET harfbuzz freetype2 libopenjp2 jbig2dec gumbo zlib libjpeg)

# Debian ships MuPDF as static archives only, built position-independent, with a pkg-config file
# that leaves out harfbuzz: link the archives and their dependencies explicitly.
find_library(MUPDF_LIBRARY NAMES libmupdf.a mupdf REQUIRED)
find_library(MUPDF_THIRD_LIBRARY NAMES libmupdf-third.a mupdf-third REQUIRED)
find_library(MUJS_LIBRARY NAMES mujs REQUIRED)
add_library(velmoran_mupdf INTERFACE)
target_link_libraries(velmoran_mupdf INTERFACE
  ${MUPDF_LIBRARY} ${MUPDF_THIRD_LIBRARY} ${MUJS_LIBRARY} PkgConfig::MUPDF_DEPS m)
