# Run by cpack once the package's files are staged: a man page for each
# program, made from its own --help so the two cannot drift apart.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(man_dir "${root}/usr/share/man/man1")
file(MAKE_DIRECTORY "${man_dir}")
foreach(entry "zarbo-serve:run a zarbo server in the foreground"
              "zarbo-analyze:run the zarbo analyzers over a sound file")
  string(REGEX REPLACE ":.*" "" program "${entry}")
  string(REGEX REPLACE "^[^:]*:" "" summary "${entry}")
  set(page "${man_dir}/${program}.1")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env COLUMNS=1000
            help2man --no-info --version-string=${CPACK_PACKAGE_VERSION}
            --name=${summary} --output=${page} ${root}/usr/bin/${program}
    COMMAND_ERROR_IS_FATAL ANY)
  # Defaults the launcher prints name the staged files; installed, they are
  # under /usr itself. Unwrapped (COLUMNS), each such path is in one piece.
  file(READ "${page}" text)
  string(REPLACE "-" "\\-" man_root "${root}")  # as roff writes it
  string(REPLACE "${man_root}/" "/" text "${text}")
  file(WRITE "${page}" "${text}")
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
