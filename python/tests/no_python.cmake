# Stands in for the Python tests when configuring found no python3 with numpy.
message(FATAL_ERROR "No python3 with numpy was found: install python3-numpy (scripts/install-deps "
                    "does) and configure again, or give one with -DSPOT_PYTHON=...")
