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
stereo WAV file, sample-accurately, with guards against stalls, silence
and overlong runs. Everything it tells its parent travels on standard
output as framed JSON lines.
.
The package ships the reference sample-streaming piano (an LV2 plug-in
with synthesised samples) and a registration bundle that serves the
second piano with the MDA Piano from mda-lv2.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mda-lv2")

include(CPack)
