# The fixed system paths, and the staging root of the build tree under which
# an uninstalled build finds them.
set(QZ_KIT_FIXED_PATH "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle")
set(QZ_KIT_BUNDLE_NAME "QZ Keywords Kit.bundle")
# Name of the environment variable (read with secure_getenv) that names a
# root folder under which the fixed paths are looked up.
set(QZ_ROOT_ENV "QZKEYWORDS_ROOT")
# The build tree stages the fixed paths here, as an installed system would
# have them under "/".
set(QZ_STAGING_ROOT "${CMAKE_BINARY_DIR}/root")
set(QZ_STAGED_KIT "${QZ_STAGING_ROOT}${QZ_KIT_FIXED_PATH}")
# D-Bus service files of the build tree (XDG_DATA_DIRS=<build>/share finds them).
set(QZ_STAGED_DBUS_SERVICES "${CMAKE_BINARY_DIR}/share/dbus-1/services")
