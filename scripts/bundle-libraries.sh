# Sourced by the scripts that make and check the portable bundle.
# The libraries every system has, or must have its own of: the C library's,
# the C++ runtime, the GL driver's entry points and the X11 and Wayland
# client libraries (their own needs are the system's, too).
is_system_library() {
  case $1 in
    ld-linux*.so.*|linux-vdso.so.*|libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|librt.so.*|libresolv.so.*|\
    libutil.so.*|libanl.so.*|libnsl.so.*|libmvec.so.*|libnss_*.so.*|libthread_db.so.*|libBrokenLocale.so.*|\
    libstdc++.so.*|libgcc_s.so.*|\
    libGL.so.*|libEGL.so.*|libGLX.so.*|libGLdispatch.so.*|libOpenGL.so.*|libGLESv1_CM.so.*|libGLESv2.so.*|\
    libX11.so.*|libX11-xcb.so.*|libXau.so.*|libXdmcp.so.*|libXext.so.*|libXrandr.so.*|libXrender.so.*|\
    libXcursor.so.*|libXfixes.so.*|libXi.so.*|libXinerama.so.*|libXxf86vm.so.*|libxcb.so.*|libxcb-*.so.*|\
    libwayland-client.so.*|libwayland-cursor.so.*|libwayland-egl.so.*) return 0 ;;
  esac
  return 1
}
# The sonames an ELF file needs, and its own.
needed() { objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }'; }
soname() { objdump -p "$1" | awk '$1 == "SONAME" { print $2 }'; }
