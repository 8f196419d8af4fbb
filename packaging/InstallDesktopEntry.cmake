# Writes the desktop entry at install time, for the prefix actually installed into. Expects
# K4_APP_ID, K4_STARTUP_WM_CLASS, K4_BINDIR and K4_DATADIR from the caller.
#
# The menu finds the binary on PATH for the usual prefixes; anywhere else (an /opt prefix, a
# home directory) the entry names it by its full path, since PATH rarely includes such a place.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(K4_DESKTOP_TRYEXEC "k4sync")
  set(K4_DESKTOP_EXEC "k4sync")
else()
  set(K4_DESKTOP_TRYEXEC "${CMAKE_INSTALL_PREFIX}/${K4_BINDIR}/k4sync")
  # Exec is split like a shell word list: a path with reserved characters must be quoted, and
  # inside the quotes ", `, $ and \ are escaped with a backslash.
  set(K4_DESKTOP_EXEC "${K4_DESKTOP_TRYEXEC}")
  if(K4_DESKTOP_EXEC MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" K4_DESKTOP_EXEC "${K4_DESKTOP_EXEC}")
    set(K4_DESKTOP_EXEC "\"${K4_DESKTOP_EXEC}\"")
  endif()
  # A literal percent sign would read as a field code; the key file format then escapes a
  # backslash once more.
  string(REPLACE "%" "%%" K4_DESKTOP_EXEC "${K4_DESKTOP_EXEC}")
  string(REPLACE "\\" "\\\\" K4_DESKTOP_EXEC "${K4_DESKTOP_EXEC}")
  string(REPLACE "\\" "\\\\" K4_DESKTOP_TRYEXEC "${K4_DESKTOP_TRYEXEC}")
endif()
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${K4_DATADIR}/applications/${K4_APP_ID}.desktop")
message(STATUS "Installing: ${dest}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/org.k4sync.desktop.in" "${dest}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}")
