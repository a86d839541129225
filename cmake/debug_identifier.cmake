# velko_debug_identifier(<target> <shipped file name>)
# Links <target> with a CodeView (RSDS) debug record: a GUID, an age and the
# name of its PDB (VELKO.exe: VELKO.pdb), by which symbol stores, crash
# services and Windows debuggers find a module's symbols and
# scripts/crash-report its .debug file. GNU ld derives the GUID from the
# MD5 of the binary it writes, so the same source gives the same GUID in any
# folder; cmake/pe_timestamp.py stamps the binary after the link and leaves
# the record alone. The PDB itself (public symbols only) is written to the
# build folder, under the bare name the record carries (a folder in the
# option would be written into the record too); it holds the absolute paths
# of the build's object files and is not shipped.
function(velko_debug_identifier target file_name)
  get_filename_component(stem "${file_name}" NAME_WE)
  target_link_options(${target} PRIVATE "-Wl,--pdb=${stem}.pdb")
endfunction()
