"""The module in a process that has loaded other extensions first: grpcio-tools' compiler (which
carries a protobuf runtime of its own, of another version) and grpcio. Importing the module never
aborts, whatever was loaded before it, and the module and the other extensions keep working: a
small simulation runs, a service call encodes its request and decodes its replies, and the
compiler makes the service's stubs after the module is loaded. Each order runs in a child process."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from needs import require_modules

HERE = Path(__file__).resolve().parent

CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, %(tests)r)
    %(before)s
    import kelvara
    print("imported", flush=True)
    from kelvara import _testing as t
    import sim_support
    observations = sim_support.builder(blocks=10, interval=5, pool=True).build().run_to_dict()
    print("simulated", len(observations) > 0, flush=True)
    from peers import market_service  # the service's stubs: made by grpcio-tools' compiler now
    server = market_service.start()
    try:
        pb = server.service.stubs
        server.service.handlers["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=3, timestamp=7)])
        print("blocks", t.service_blocks_by_number(server.config(), 1, 5), flush=True)
        print("requested", [(c.request.start_block, c.request.end_block) for c in server.service.calls], flush=True)
    finally:
        server.stop()
""")


@pytest.mark.parametrize("before", [
    "from grpc_tools import protoc",
    "import grpc",
    "import grpc\nfrom grpc_tools import protoc",
    "",
])
def test_the_module_imported_after_other_extensions_works(before):
    require_modules("the tests beside other extensions", "grpc", "grpc_tools")
    code = CHILD % {"tests": str(HERE), "before": before}
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, (child.returncode, child.stdout, child.stderr[-3000:])
    assert child.stdout.splitlines() == [
        "imported",
        "simulated True",
        "blocks [{'number': 3, 'timestamp': '1970-01-01T00:00:07Z'}]",
        "requested [(1, 5)]",
    ], child.stderr[-3000:]
