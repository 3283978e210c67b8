# The licence files the About window reads, made at build time from what
# Debian ships with each package (its copyright file and the common licences
# it refers to), so the texts are the exact ones of the libraries in use.
# Included from the resources' CMakeLists.txt.

set(licences_dir "${ORVANE_ENGINE_BUILD_DIR}/licences")
set(licence_src "${CMAKE_CURRENT_SOURCE_DIR}/licences")
set(doc /usr/share/doc)
set(common /usr/share/common-licenses)

# name|title|sources (comma-separated)
set(orvane_licences
  "Wine-LGPL-2.1.txt|Wine, from Debian's wine package|${doc}/wine/copyright,${common}/LGPL-2.1"
  "winetricks-LGPL-2.1.txt|winetricks, from Debian's winetricks package (contrib)|${doc}/winetricks/copyright,${common}/LGPL-2.1"
  "Qt-LGPL-3.0.txt|Qt 6, from Debian's qt6-base, qt6-declarative and qt6-svg packages|${doc}/libqt6core6/copyright,${doc}/libqt6qml6/copyright,${doc}/libqt6svg6/copyright,${common}/LGPL-3,${common}/GPL-3"
  "QCoro-MIT.txt|QCoro, from Debian's qcoro package|${doc}/libqcoro6core0/copyright"
  "OpenSSL-Apache-2.0.txt|OpenSSL 3, from Debian's openssl package|${doc}/libssl3/copyright,${common}/Apache-2.0"
  "libzip-BSD-3-Clause.txt|libzip, from Debian's libzip package|${doc}/libzip4/copyright"
  "libftdi-LGPL-2.0.txt|libftdi1, from Debian's libftdi1 package|${doc}/libftdi1-2/copyright,${common}/LGPL-2"
  "libusb-LGPL-2.1.txt|libusb 1.0, from Debian's libusb-1.0 package|${doc}/libusb-1.0-0/copyright,${common}/LGPL-2.1"
  "nlohmann-json-MIT.txt|JSON for Modern C++ (nlohmann/json), from Debian's nlohmann-json3 package|${doc}/nlohmann-json3-dev/copyright"
  "zlib-Zlib.txt|zlib, from Debian's zlib package|${doc}/zlib1g/copyright"
  "libnl-LGPL-2.1.txt|libnl 3, from Debian's libnl3 package|${doc}/libnl-genl-3-200/copyright,${common}/LGPL-2.1"
  "libsystemd-LGPL-2.1.txt|libsystemd, from Debian's systemd package|${doc}/libsystemd0/copyright,${common}/LGPL-2.1"
  "libxcb-MIT.txt|libxcb, from Debian's libxcb package|${doc}/libxcb1/copyright"
  "MinGW-w64-runtime.txt|The MinGW-w64 runtime, from Debian's mingw-w64 package|${doc}/mingw-w64-common/copyright"
  "CVN-Sans-UI-OFL-1.1.txt|CVN Sans UI|${CMAKE_CURRENT_SOURCE_DIR}/fonts/OFL.txt"
  "Inter-OFL-1.1.txt|Inter, from Debian's fonts-inter package|${doc}/fonts-inter/copyright"
  "Adwaita-LGPL-3.0.txt|The Adwaita icon theme, from Debian's adwaita-icon-theme package|${CMAKE_CURRENT_SOURCE_DIR}/icons/NOTICE.txt,${doc}/adwaita-icon-theme/copyright,${common}/LGPL-3,${common}/GPL-3"
)

set(licence_outputs "${licences_dir}/THIRD-PARTY-NOTICES.txt")
add_custom_command(
  OUTPUT "${licences_dir}/THIRD-PARTY-NOTICES.txt"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${licences_dir}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${licence_src}/THIRD-PARTY-NOTICES.txt" "${licences_dir}"
  DEPENDS "${licence_src}/THIRD-PARTY-NOTICES.txt"
  VERBATIM)
foreach(entry IN LISTS orvane_licences)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 title)
  list(GET parts 2 source_text)
  string(REPLACE "," ";" sources "${source_text}")
  foreach(source IN LISTS sources)
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "Licence source ${source} not found (its Debian package is missing)")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${licences_dir}/${name}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${licences_dir}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${licences_dir}/${name}" "-DTITLE=${title}" "-DSOURCES=${source_text}"
            -P "${licence_src}/concat_licence.cmake"
    DEPENDS ${sources} "${licence_src}/concat_licence.cmake"
    VERBATIM)
  list(APPEND licence_outputs "${licences_dir}/${name}")
endforeach()

install(FILES ${licence_outputs} DESTINATION "${ORVANE_ENGINE_INSTALL_DIR}/licences")
