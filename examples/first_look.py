"""A first look at kelvara: what the module offers and how it was built."""

import kelvara

print(f"kelvara {kelvara.version()}")
print(kelvara.full_version())
print("public names:", ", ".join(kelvara.__all__))
