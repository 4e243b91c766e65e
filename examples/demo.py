"""A short tour of nyvalo: imports the module and shows what it offers."""
import _nyvalo_sdk

print("nyvalo module loaded from", _nyvalo_sdk.__file__)
print("exports:", sorted(name for name in dir(_nyvalo_sdk) if not name.startswith("__")))
