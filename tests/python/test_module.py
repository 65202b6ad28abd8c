import veltrane


def test_package_imports_the_extension():
    assert veltrane._core.__name__ == "veltrane._core"
