"""Prints the folder a pure-Python package goes to under a prefix.

    install_dir.py PREFIX

For the prefixes Debian's Python searches by itself this is the folder it
searches (/usr: /usr/lib/python3/dist-packages, /usr/local:
/usr/local/lib/python3.X/dist-packages); for any other prefix it is
PREFIX/lib/python3/dist-packages, which PYTHONPATH then names.
"""
import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
schemes = sysconfig.get_scheme_names()
if prefix == "/usr" and "deb_system" in schemes:
    path = sysconfig.get_path("purelib", "deb_system", vars={"base": "/usr", "platbase": "/usr"})
elif prefix == "/usr/local" and "posix_local" in schemes:
    # Debian's scheme for /usr/local puts "local" below the base.
    path = sysconfig.get_path("purelib", "posix_local", vars={"base": "/usr", "platbase": "/usr"})
else:
    # One folder for every Python 3 of the system, as Debian lays it out.
    path = os.path.join(prefix, "lib", "python3", "dist-packages")
print(path)
