# Windows-only settings of the executables, applied after src/ defined them.

# vexil-host: a GUI-subsystem program (no console window of its own; standard streams work when
# its starter passes them) with its application manifest embedded as a resource.
target_sources(vexil-host PRIVATE "${PROJECT_SOURCE_DIR}/src/app/host/resources/vexil-host.rc")
set_source_files_properties("${PROJECT_SOURCE_DIR}/src/app/host/resources/vexil-host.rc" PROPERTIES
  OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/src/app/host/resources/vexil-host.manifest")
target_include_directories(vexil-host PRIVATE "${PROJECT_SOURCE_DIR}/src/app/host/resources")
target_link_options(vexil-host PRIVATE -mwindows)

# vexil-transport-helper stays a console program.
