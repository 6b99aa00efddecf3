# The Debian package (`make package`): CPack's DEB generator over the install rules. Installs under
# /usr; the library dependencies come from the binaries (dpkg-shlibdeps, in dpkg-dev), and the MDA
# Piano behind the `pianoteq` registration is named explicitly, since nothing links against it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillora-piano-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillora")
set(CPACK_PACKAGE_CONTACT "Quillora developers <packaging@quillora.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line piano instrument host for LV2 pianos")
set(CPACK_PACKAGE_DESCRIPTION
    "quillora-piano-host is started by a larger application as a child
process. It hosts one of two supported pianos (LV2 plug-ins) and either
plays it live on a PulseAudio output under JSON-line commands read from
standard input, or renders a Standard MIDI File offline into a 24-bit
stereo WAV file (or FLAC, Ogg Vorbis, Ogg Opus or MP3), sample-accurately,
with guards against stalls, silence and overlong runs. Everything it tells
its parent travels on standard output as framed JSON lines.
.
The package ships the reference sample-streaming piano (an LV2 plug-in
with synthesised samples) and a registration bundle that serves the
second piano with the MDA Piano from mda-lv2.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The symbols the host uses are old, so shlibdeps asks only for libsndfile 1.0.20; the MP3 encoder
# the render output needs came with libsndfile 1.1.0.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mda-lv2, libsndfile1 (>= 1.1.0)")

# The package's documentation, installed by every install: the copyright file in Debian's
# machine-readable format and the changelog, gzipped as Debian installs it. The changelog's newest
# entry must be this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog QUILLORA_CHANGELOG_TOP LIMIT_COUNT 1)
string(REGEX MATCH "^quillora-piano-host \\(([^)]*)\\) " QUILLORA_CHANGELOG_MATCH "${QUILLORA_CHANGELOG_TOP}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry (${QUILLORA_CHANGELOG_TOP}) is not for "
                      "version ${PROJECT_VERSION}")
endif()
set(QUILLORA_DOC_SUBDIR share/doc/quillora-piano-host)
set(QUILLORA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/${QUILLORA_DOC_SUBDIR}/changelog.gz)
add_custom_command(
  OUTPUT ${QUILLORA_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${QUILLORA_DOC_SUBDIR}
  COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${QUILLORA_GZIP} ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
          ${QUILLORA_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${QUILLORA_CHANGELOG_GZ})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${QUILLORA_CHANGELOG_GZ} DESTINATION ${QUILLORA_DOC_SUBDIR})

include(CPack)
