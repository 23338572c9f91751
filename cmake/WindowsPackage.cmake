# The Windows folder as packages (cmake/WindowsPackageMake.cmake), as the Debian package
# is cpack's: build/<preset>/QuorvaneUpdate-<version>-x64.msi (per machine, into
# Program Files\Quorvane Update, a Start-menu shortcut, an entry in "Apps") with
# msitools' wixl, and QuorvaneUpdate-<version>-x64.zip for those who cannot install.
# The install folder is not put on PATH: it holds DLLs under common names (Qt's, the
# GCC runtime's) that every other program searching PATH for its own would be offered.
# The console tools are started by their path, or from a prompt whose PATH the user
# extends (README, Windows).
# Targets quorvane_msi and quorvane_zip (quorvane_windows_packages: both) are part of
# ALL: they are remade only when the folder is, cost a few seconds then (the MSI about
# 2 s, the zip about 4 s, on two busy cores), and a build never leaves packages behind
# that are older than its folder.

# The installer knows every version of the program as this one product family: a newer
# MSI with this UpgradeCode replaces the older one. Never change it; a fork that ships
# beside this program makes one of its own.
set(QUORVANE_UPGRADE_CODE "15C959C5-A90D-4E99-A58E-AD358A6B97B2")

find_program(QUORVANE_WIXL wixl REQUIRED)
find_program(QUORVANE_ZIP zip REQUIRED)
set(package_base QuorvaneUpdate-${PROJECT_VERSION}-x64)
set(package_script ${PROJECT_SOURCE_DIR}/cmake/WindowsPackageMake.cmake)
set(QUORVANE_WXS ${CMAKE_BINARY_DIR}/windows-package/QuorvaneUpdate.wxs)
set(QUORVANE_MSI ${CMAKE_BINARY_DIR}/${package_base}.msi)
set(QUORVANE_ZIP_FILE ${CMAKE_BINARY_DIR}/${package_base}.zip)

add_custom_command(OUTPUT ${QUORVANE_WXS}
  COMMAND ${CMAKE_COMMAND} -DMODE=wxs -DFOLDER=${QUORVANE_WINDOWS_FOLDER} -DWXS=${QUORVANE_WXS}
          -DPROGRAM=quorvane-update.exe "-DNAME=Quorvane Update" "-DPUBLISHER=${QUORVANE_PUBLISHER}"
          "-DDESCRIPTION=${PROJECT_DESCRIPTION}" -DHOMEPAGE=${PROJECT_HOMEPAGE_URL}
          -DICON=${QUORVANE_ICON_ICO} -DUPGRADE_CODE=${QUORVANE_UPGRADE_CODE} -P ${package_script}
  DEPENDS ${CMAKE_BINARY_DIR}/windows-folder.stamp ${QUORVANE_ICON_ICO} ${package_script}
  COMMENT "Writing the WiX source of the Windows folder"
  VERBATIM)

# make-msi VERSION OUTPUT: the MSI of the folder with any version, the build's own for
# the target; the package check makes a later one from the same source to test upgrades.
set(QUORVANE_MAKE_MSI ${CMAKE_BINARY_DIR}/make-msi)
file(CONFIGURE OUTPUT ${QUORVANE_MAKE_MSI} @ONLY CONTENT [[#!/bin/sh
# Makes the MSI of the Windows folder from its WiX source with the given version.
# Usage: make-msi VERSION OUTPUT
set -e
[ $# -eq 2 ] || { echo "usage: make-msi VERSION OUTPUT" >&2; exit 2; }
exec '@CMAKE_COMMAND@' -DMODE=msi '-DWXS=@QUORVANE_WXS@' "-DVERSION=$1" "-DOUTPUT=$2" \
  '-DUPGRADE_CODE=@QUORVANE_UPGRADE_CODE@' '-DWIXL=@QUORVANE_WIXL@' -P '@package_script@'
]])
file(CHMOD ${QUORVANE_MAKE_MSI} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)

add_custom_command(OUTPUT ${QUORVANE_MSI}
  COMMAND ${QUORVANE_MAKE_MSI} ${PROJECT_VERSION} ${QUORVANE_MSI}
  DEPENDS ${QUORVANE_WXS} ${CMAKE_BINARY_DIR}/windows-folder.stamp ${package_script}
  COMMENT "Making ${package_base}.msi"
  VERBATIM)
add_custom_target(quorvane_msi ALL DEPENDS ${QUORVANE_MSI})

# make-zip FOLDER OUTPUT: the zip of a folder. Its files carry the release's day, so one
# version's zip is the same bytes whoever makes it, whenever.
set(QUORVANE_MAKE_ZIP ${CMAKE_BINARY_DIR}/make-zip)
file(CONFIGURE OUTPUT ${QUORVANE_MAKE_ZIP} @ONLY CONTENT [[#!/bin/sh
# Makes the portable zip of a Windows folder. Usage: make-zip FOLDER OUTPUT
set -e
[ $# -eq 2 ] || { echo "usage: make-zip FOLDER OUTPUT" >&2; exit 2; }
exec '@CMAKE_COMMAND@' -DMODE=zip "-DFOLDER=$1" "-DOUTPUT=$2" '-DROOT=@package_base@' \
  '-DDATE=@QUORVANE_RELEASE_DATE@' '-DZIP=@QUORVANE_ZIP@' -P '@package_script@'
]])
file(CHMOD ${QUORVANE_MAKE_ZIP} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
add_custom_command(OUTPUT ${QUORVANE_ZIP_FILE}
  COMMAND ${QUORVANE_MAKE_ZIP} ${QUORVANE_WINDOWS_FOLDER} ${QUORVANE_ZIP_FILE}
  DEPENDS ${CMAKE_BINARY_DIR}/windows-folder.stamp ${package_script}
  COMMENT "Making ${package_base}.zip"
  VERBATIM)
add_custom_target(quorvane_zip ALL DEPENDS ${QUORVANE_ZIP_FILE})

add_dependencies(quorvane_msi quorvane_windows_folder quorvane_windows_icon)
add_dependencies(quorvane_zip quorvane_windows_folder)
add_custom_target(quorvane_windows_packages)
add_dependencies(quorvane_windows_packages quorvane_msi quorvane_zip)

# What scripts/package-check-windows needs to know of this build, as shell assignments.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/windows-package/package.env @ONLY CONTENT [[
version='@PROJECT_VERSION@'
publisher='@QUORVANE_PUBLISHER@'
upgrade_code='@QUORVANE_UPGRADE_CODE@'
folder='@QUORVANE_WINDOWS_FOLDER@'
icon_file='@QUORVANE_ICON_ICO@'
msi='@QUORVANE_MSI@'
zip='@QUORVANE_ZIP_FILE@'
make_msi='@QUORVANE_MAKE_MSI@'
make_zip='@QUORVANE_MAKE_ZIP@'
wxs='@QUORVANE_WXS@'
]])
