# Stands in for the Python tests when configuring found no python3 with numpy
# and pytest.
message(FATAL_ERROR "No python3 with numpy and pytest was found: install python3-numpy and "
                    "python3-pytest (scripts/install-deps test does) and configure again, or give "
                    "one with -DSPOT_PYTHON=...")
