"""dask_stack on a cluster of separate processes: a scheduler and two
workers started with Dask's own commands on the loopback, as on several
machines, computing a stack that serial reads must match value for value."""

import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import spotlibs

distributed = pytest.importorskip("distributed")


def dask_command(name):
    """The command that starts a scheduler or a worker: dask-NAME where the
    package ships it, else `dask NAME`, else the module behind it."""
    if shutil.which(f"dask-{name}"):
        return [shutil.which(f"dask-{name}")]
    if shutil.which("dask"):
        return [shutil.which("dask"), name]
    return [sys.executable, "-m", f"distributed.cli.dask_{name}"]


def wait_for(condition, what, processes, logs, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        for process in processes:
            assert process.poll() is None, \
                f"{what}: a process ended with status {process.returncode} (logs in {logs})"
        assert time.monotonic() < end, f"{what}: gave up after {seconds} s (logs in {logs})"
        time.sleep(0.1)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A client of a scheduler and two one-thread workers, each its own
    process, the ports chosen free by the scheduler (written to its file);
    yields the client and the workers' process ids.  Every process is
    stopped at the end, whatever happened."""
    folder = tmp_path_factory.mktemp("cluster")
    address_file = folder / "scheduler.json"
    processes = []

    def start(name, arguments):
        with open(folder / f"{name}.log", "wb") as log:
            processes.append(subprocess.Popen(dask_command(name.rstrip("01")) + arguments,
                                              stdout=log, stderr=subprocess.STDOUT))

    try:
        start("scheduler", ["--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                            "--scheduler-file", str(address_file)])
        wait_for(lambda: address_file.exists() and address_file.stat().st_size > 0,
                 "the scheduler", processes, folder)
        for index in range(2):
            start(f"worker{index}", ["--scheduler-file", str(address_file), "--host", "127.0.0.1",
                                     "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                     "--local-directory", str(folder / f"worker{index}")])
        with distributed.Client(scheduler_file=str(address_file), timeout=30) as client:
            wait_for(lambda: len(client.scheduler_info()["workers"]) == 2, "the workers",
                     processes, folder)
            yield client, {process.pid for process in processes[1:]}
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    folder = tmp_path_factory.mktemp("frames")
    rng = np.random.default_rng(31)
    images = rng.integers(-2, 32767, size=(9, 40, 56), dtype=np.int16)
    for index, image in enumerate(images):
        spotlibs.write_packed(folder / f"frame_{index:02d}.pck", image)
    return folder, images


def test_dask_stack_on_separate_processes(cluster, frames):
    import dask

    client, worker_pids = cluster
    folder, images = frames
    stack = spotlibs.dask_stack(folder / "frame_*.pck", frames_per_block=2)
    pixels, totals, peaks = dask.compute(stack, stack.sum(axis=0, dtype=np.int64),
                                         stack.max(axis=(1, 2)))
    serial = np.array([spotlibs.read_packed(folder / f"frame_{index:02d}.pck", quiet=True)
                       for index in range(len(images))])
    np.testing.assert_array_equal(serial, images)
    np.testing.assert_array_equal(pixels, serial)
    np.testing.assert_array_equal(totals, serial.sum(axis=0, dtype=np.int64))
    np.testing.assert_array_equal(peaks, serial.max(axis=(1, 2)))
    # The reads ran in the workers started here, not in this process.
    ran = client.run(os.getpid)
    assert set(ran.values()) == worker_pids
