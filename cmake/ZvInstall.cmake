# `cmake --install <build> --prefix <dir>`: what a camera host builds against
# on this machine.
#   lib/      libVisage.so, libLikeness.so, libWatchpost.so and the platform
#             stand-ins they run on (libmpp.so, libzylnnie.so)
#   include/zylvision/         the libraries' public headers
#   include/zylvision/mpp/     the media platform's headers (set-up, memory,
#                              video buffers) and include/zylvision/zylnnie/
#   bin/      the commands that make model directories
#   share/zylvision/models/    a model directory per library, made at install
#   share/zylvision/weights/   the trained weights the tools read
#   lib/cmake/ZylVision/       find_package(ZylVision [COMPONENTS ...]):
#                              ZylVision::Visage, ::Likeness, ::Watchpost,
#                              ::mpp, ::zylnnie, each also a component
#   lib/pkgconfig/             zylvision-visage, -likeness, -watchpost, -platform
#                              (prefix relative to the .pc file)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZV_LIBRARIES Visage Likeness Watchpost)
set(ZV_PLATFORM_LIBRARIES mpp zylnnie)
set(ZV_TOOLS make_visage_model_dir make_likeness_model_dir make_watchpost_model_dir)

# Installed libraries find each other beside themselves, the tools in ../lib.
set_target_properties(${ZV_LIBRARIES} ${ZV_PLATFORM_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(${ZV_TOOLS} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS ${ZV_LIBRARIES} ${ZV_PLATFORM_LIBRARIES} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${ZV_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The tracker headers stay private: no interface passes their types.
set(ZV_PUBLIC_HEADERS IFaceDetector.h IFaceMatcher.h IObjDetector.h KIVlib.h image_result.h img_decode.h
                      img_types.h zyl_export.h)
list(TRANSFORM ZV_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/include/)
install(FILES ${ZV_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zylvision)
# The stand-ins' test hooks are not part of the platform's interface.
file(GLOB ZV_MPP_HEADERS ${CMAKE_SOURCE_DIR}/platform/mpp/include/*.h)
list(FILTER ZV_MPP_HEADERS EXCLUDE REGEX "_testing\\.h$")
install(FILES ${ZV_MPP_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zylvision/mpp)
install(FILES ${CMAKE_SOURCE_DIR}/platform/zylnnie/include/zylnnie.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zylvision/zylnnie)

# The trained weights the tools build model images from, with their
# provenance and licence notes; the installed tools read them from here.
install(FILES ${CMAKE_SOURCE_DIR}/visage/mtcnn_models/onet.param.bin ${CMAKE_SOURCE_DIR}/visage/mtcnn_models/onet.bin
              ${CMAKE_SOURCE_DIR}/visage/mtcnn_models/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zylvision/weights/mtcnn)
install(FILES ${CMAKE_SOURCE_DIR}/likeness/models/mobilefacenet.param.bin ${CMAKE_SOURCE_DIR}/likeness/models/mobilefacenet.bin
              ${CMAKE_SOURCE_DIR}/likeness/models/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zylvision/weights/mobilefacenet)

# Ready model directories, written by the installed tools themselves (under
# DESTDIR when staging, where the tools and their weights were just put).
# Nothing in them names the folder they were written in.
foreach(lib visage likeness watchpost)
  install(CODE "execute_process(COMMAND \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/make_${lib}_model_dir\"
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zylvision/models/${lib}\"
                  COMMAND_ERROR_IS_FATAL ANY)")
endforeach()

set(ZV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZylVision)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZylVisionConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/ZylVisionConfig.cmake
                              INSTALL_DESTINATION ${ZV_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZylVisionConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ZylVisionConfig.cmake
              ${CMAKE_BINARY_DIR}/package/ZylVisionConfigVersion.cmake
        DESTINATION ${ZV_CMAKE_DIR})

# The .pc files find the prefix from their own folder, so an installed tree
# that is staged (DESTDIR) or moved keeps working.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZV_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ZV_PC_UP "${ZV_PC_UP}")
  set(ZV_PC_PREFIX "\${pcfiledir}/${ZV_PC_UP}")
endif()
foreach(pc visage likeness watchpost platform)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/pkgconfig/zylvision-${pc}.pc.in ${CMAKE_BINARY_DIR}/package/zylvision-${pc}.pc
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/zylvision-${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
