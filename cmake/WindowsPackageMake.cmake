# The Windows packages made from the Windows folder (cmake/WindowsFolder.cmake): the MSI
# and the portable zip. What they hold is read from the folder as it is, never listed
# here, so a DLL that the folder gains or loses is in the packages at the next build.
#
# Script mode, three steps:
#   cmake -DMODE=wxs -DFOLDER=... -DWXS=out.wxs -DPROGRAM=quorvane-update.exe -DNAME=... -DPUBLISHER=...
#         -DICON=x.ico -DUPGRADE_CODE=... [-DHOMEPAGE=...] -P WindowsPackageMake.cmake
#       WiX source of the whole folder; the version and the ProductCode are left to the
#       msi step, so one source serves every version.
#   cmake -DMODE=msi -DWXS=... -DVERSION=x.y.z -DUPGRADE_CODE=... -DOUTPUT=x.msi -DWIXL=... -P ...
#   cmake -DMODE=zip -DFOLDER=... -DROOT=name -DDATE=yyyy-mm-dd -DOUTPUT=x.zip -DZIP=... -P ...
#
# GUID rules (UUIDs named under the UpgradeCode, so they are the same on every machine):
# - a component's GUID is named by its file's path in the folder, without case as Windows
#   compares paths: the same file keeps its component across builds and versions, so a
#   repair or an upgrade finds what it installed;
# - the ProductCode is named by the version: a rebuild of one version is the same product,
#   which can never stand in "Apps" beside itself (a random code per build would let two
#   builds of one version install side by side, as the major upgrade only takes over
#   older versions), and every new version is a new product, which the major upgrade
#   takes over. The PackageCode stays wixl's own, new for every file made, as the
#   installer requires of two different files.
cmake_minimum_required(VERSION 3.25)

foreach(required MODE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "WindowsPackageMake.cmake: ${required} is not set")
  endif()
endforeach()

function(require)
  foreach(name IN LISTS ARGN)
    if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
      message(FATAL_ERROR "WindowsPackageMake.cmake (${MODE}): ${name} is not set")
    endif()
  endforeach()
endfunction()

# Text for an XML attribute.
function(xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An installer identifier for a path in the folder: letters, digits, '_' and '.', at most
# 72 characters. The readable form when it fits, else a name-based hash of the path.
function(installer_id prefix path out)
  string(REGEX REPLACE "[^A-Za-z0-9_.]" "_" id "${prefix}_${path}")
  string(LENGTH "${id}" length)
  if(length GREATER 72)
    string(SHA1 hash "${path}")
    string(SUBSTRING "${hash}" 0 32 hash)
    set(id "${prefix}_${hash}")
  endif()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "wxs")
  require(FOLDER WXS PROGRAM NAME PUBLISHER ICON UPGRADE_CODE)
  if(NOT EXISTS "${FOLDER}/${PROGRAM}")
    message(FATAL_ERROR "The Windows folder ${FOLDER} has no ${PROGRAM}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
  list(SORT files)

  # Every folder that holds a file, parents before children.
  set(directories "")
  foreach(file IN LISTS files)
    if(file MATCHES "\\$\\(")
      # wixl would read it as one of its variables.
      message(FATAL_ERROR "The Windows folder holds a path wixl cannot take: ${file}")
    endif()
    get_filename_component(dir "${file}" DIRECTORY)
    while(dir AND NOT dir IN_LIST directories)
      list(APPEND directories "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(SORT directories)
  # wixl takes the paths of what it packs relative to the source's folder only.
  get_filename_component(wxs_dir "${WXS}" DIRECTORY)

  # Identifiers are unique without case, as the installer's tables compare them.
  set(ids "")
  macro(claim id what)
    string(TOLOWER "${id}" lower_id)
    if(lower_id IN_LIST ids)
      message(FATAL_ERROR "Two paths of the Windows folder make one installer identifier ${id}: rename ${what}")
    endif()
    list(APPEND ids "${lower_id}")
  endmacro()

  # The XML of the folder, one <Directory> per subfolder and one component per file,
  # indented by depth.
  set(component_refs "")
  set(program_id "")
  function(emit_directory rel depth out)
    string(REPEAT "  " ${depth} indent)
    set(xml "")
    foreach(file IN LISTS files)
      get_filename_component(parent "${file}" DIRECTORY)
      if(NOT parent STREQUAL rel)
        continue()
      endif()
      get_filename_component(name "${file}" NAME)
      installer_id(f "${file}" file_id)
      installer_id(c "${file}" component_id)
      claim("${file_id}" "${file}")
      string(TOLOWER "${file}" lower)
      string(UUID guid NAMESPACE "${UPGRADE_CODE}" NAME "component ${lower}" TYPE SHA1 UPPER)
      xml_escape("${name}" name)
      file(RELATIVE_PATH source "${wxs_dir}" "${FOLDER}/${file}")
      xml_escape("${source}" source)
      string(APPEND xml "${indent}<Component Id=\"${component_id}\" Guid=\"${guid}\" Win64=\"yes\">\n")
      string(APPEND xml "${indent}  <File Id=\"${file_id}\" Name=\"${name}\" Source=\"${source}\" KeyPath=\"yes\"/>\n")
      if(file STREQUAL PROGRAM)
        # Not advertised: the shortcut starts the file itself, as Explorer shows it.
        string(APPEND xml "${indent}  <Shortcut Id=\"StartMenuShortcut\" Directory=\"ProgramMenuFolder\" "
                          "Name=\"${NAME_XML}\" Description=\"${DESCRIPTION_XML}\" Target=\"[#${file_id}]\" "
                          "WorkingDirectory=\"INSTALLDIR\" Icon=\"${ICON_ID}\"/>\n")
        set(program_id "${file_id}")
      endif()
      string(APPEND xml "${indent}</Component>\n")
      list(APPEND component_refs "${component_id}")
    endforeach()
    foreach(dir IN LISTS directories)
      get_filename_component(parent "${dir}" DIRECTORY)
      if(NOT parent STREQUAL rel)
        continue()
      endif()
      get_filename_component(name "${dir}" NAME)
      installer_id(d "${dir}" dir_id)
      claim("${dir_id}" "${dir}")
      xml_escape("${name}" name)
      string(APPEND xml "${indent}<Directory Id=\"${dir_id}\" Name=\"${name}\">\n")
      math(EXPR inner "${depth} + 1")
      emit_directory("${dir}" ${inner} inner_xml)
      string(APPEND xml "${inner_xml}${indent}</Directory>\n")
    endforeach()
    set(component_refs "${component_refs}" PARENT_SCOPE)
    set(ids "${ids}" PARENT_SCOPE)
    set(${out} "${xml}" PARENT_SCOPE)
    if(program_id)
      set(program_id "${program_id}" PARENT_SCOPE)
    endif()
  endfunction()

  set(ICON_ID "QuorvaneUpdate.ico")
  if(NOT DEFINED DESCRIPTION)
    set(DESCRIPTION "${NAME}")
  endif()
  xml_escape("${NAME}" NAME_XML)
  xml_escape("${DESCRIPTION}" DESCRIPTION_XML)
  xml_escape("${PUBLISHER}" PUBLISHER_XML)
  file(RELATIVE_PATH icon "${wxs_dir}" "${ICON}")
  xml_escape("${icon}" ICON_XML)
  emit_directory("" 5 folder_xml)
  xml_escape("Software\\${PUBLISHER}\\${NAME}" REGISTRY_KEY_XML)
  string(UUID install_dir_guid NAMESPACE "${UPGRADE_CODE}" NAME "registry InstallDir" TYPE SHA1 UPPER)
  set(refs_xml "")
  foreach(ref IN LISTS component_refs)
    string(APPEND refs_xml "      <ComponentRef Id=\"${ref}\"/>\n")
  endforeach()
  set(homepage_xml "")
  if(HOMEPAGE)
    xml_escape("${HOMEPAGE}" homepage)
    set(homepage_xml "    <Property Id=\"ARPURLINFOABOUT\" Value=\"${homepage}\"/>\n")
  endif()

  file(WRITE "${WXS}.tmp" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<!-- Made by cmake/WindowsPackageMake.cmake from the Windows folder ${FOLDER}. -->
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Product Id=\"$(var.ProductCode)\" Name=\"${NAME_XML}\" Language=\"1033\" Version=\"$(var.Version)\"
           Manufacturer=\"${PUBLISHER_XML}\" UpgradeCode=\"${UPGRADE_CODE}\">
    <!-- Per machine: for every user of the computer, into Program Files. -->
    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\"
             Description=\"${NAME_XML}\" Manufacturer=\"${PUBLISHER_XML}\"/>
    <!-- A newer version removes the older one before it installs: one entry in \"Apps\". -->
    <MajorUpgrade DowngradeErrorMessage=\"A newer version of ${NAME_XML} is already installed.\"/>
    <Media Id=\"1\" Cabinet=\"quorvane.cab\" EmbedCab=\"yes\"/>
    <Icon Id=\"${ICON_ID}\" SourceFile=\"${ICON_XML}\"/>
    <Property Id=\"ARPPRODUCTICON\" Value=\"${ICON_ID}\"/>
    <Property Id=\"ARPNOMODIFY\" Value=\"1\"/>
    <!-- \"Apps\" tells where the program is: the folder, once the costing (1000) has
         resolved it. wixl places the action by number only. -->
    <CustomAction Id=\"SetInstallLocation\" Property=\"ARPINSTALLLOCATION\" Value=\"[INSTALLDIR]\"/>
    <InstallExecuteSequence>
      <Custom Action=\"SetInstallLocation\" Sequence=\"1001\"/>
    </InstallExecuteSequence>
${homepage_xml}    <!-- Where an earlier version went (INSTALLDIR=... on its command line): a later one
         goes there too, and its removal of the earlier one leaves nothing behind. -->
    <Property Id=\"INSTALLDIR\">
      <RegistrySearch Id=\"RememberedInstallDir\" Root=\"HKLM\" Key=\"${REGISTRY_KEY_XML}\" Name=\"InstallDir\"
                      Type=\"raw\" Win64=\"yes\"/>
    </Property>
    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">
      <Directory Id=\"ProgramFiles64Folder\">
        <Directory Id=\"INSTALLDIR\" Name=\"${NAME_XML}\">
          <Component Id=\"c_install_dir\" Guid=\"${install_dir_guid}\" Win64=\"yes\">
            <RegistryValue Root=\"HKLM\" Key=\"${REGISTRY_KEY_XML}\" Name=\"InstallDir\" Type=\"string\"
                           Value=\"[INSTALLDIR]\" KeyPath=\"yes\"/>
          </Component>
${folder_xml}        </Directory>
      </Directory>
      <Directory Id=\"ProgramMenuFolder\"/>
    </Directory>
    <Feature Id=\"Complete\" Title=\"${NAME_XML}\" Level=\"1\" Absent=\"disallow\">
      <ComponentRef Id=\"c_install_dir\"/>
${refs_xml}    </Feature>
  </Product>
</Wix>
")
  if(NOT program_id)
    message(FATAL_ERROR "No shortcut: ${PROGRAM} was not found among the folder's files")
  endif()
  file(RENAME "${WXS}.tmp" "${WXS}")
  list(LENGTH files count)
  message(STATUS "WiX source ${WXS}: ${count} files of ${FOLDER}")
  return()
endif()

if(MODE STREQUAL "msi")
  require(WXS VERSION UPGRADE_CODE OUTPUT WIXL)
  # The installer's ProductVersion: major.minor.build, at most 255.255.65535; it compares
  # the three, so a fourth field would not make an upgrade.
  if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
     OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
    message(FATAL_ERROR "An MSI version is major.minor.build up to 255.255.65535, not '${VERSION}'")
  endif()
  string(UUID product_code NAMESPACE "${UPGRADE_CODE}" NAME "product ${VERSION}" TYPE SHA1 UPPER)
  execute_process(COMMAND "${WIXL}" --arch x64 -D "Version=${VERSION}" -D "ProductCode=${product_code}"
                          -o "${OUTPUT}.tmp" "${WXS}"
                  RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${OUTPUT}.tmp")
    message(FATAL_ERROR "wixl could not make ${OUTPUT}")
  endif()
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  message(STATUS "${OUTPUT}: version ${VERSION}, ProductCode {${product_code}}")
  return()
endif()

if(MODE STREQUAL "zip")
  require(FOLDER ROOT DATE OUTPUT ZIP)
  # The same bytes from the same folder wherever it is made: the files in byte order,
  # each with the same time (the release's day, in UTC) and mode, and no owner or
  # Unix time fields (zip -X).
  set(staging "${OUTPUT}.staging")
  file(REMOVE_RECURSE "${staging}")
  file(MAKE_DIRECTORY "${staging}")
  file(COPY "${FOLDER}/" DESTINATION "${staging}/${ROOT}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${staging}" "${staging}/${ROOT}/*")
  list(SORT entries)
  if(NOT entries)
    message(FATAL_ERROR "The Windows folder ${FOLDER} is empty")
  endif()
  file(GLOB_RECURSE everything LIST_DIRECTORIES true "${staging}/*")
  execute_process(COMMAND touch -h -d "${DATE} 00:00:00 UTC" ${everything} COMMAND_ERROR_IS_FATAL ANY)
  list(JOIN entries "\n" list_text)
  file(WRITE "${OUTPUT}.list" "${list_text}\n")
  file(REMOVE "${OUTPUT}.tmp")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC "${ZIP}" -X -D -q -9 "${OUTPUT}.tmp" -@
                  WORKING_DIRECTORY "${staging}" INPUT_FILE "${OUTPUT}.list" RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${staging}")
  file(REMOVE "${OUTPUT}.list")
  if(failed)
    file(REMOVE "${OUTPUT}.tmp")
    message(FATAL_ERROR "zip could not make ${OUTPUT}")
  endif()
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  list(LENGTH entries count)
  message(STATUS "${OUTPUT}: ${count} files below ${ROOT}/")
  return()
endif()

message(FATAL_ERROR "WindowsPackageMake.cmake: MODE is wxs, msi or zip, not '${MODE}'")
