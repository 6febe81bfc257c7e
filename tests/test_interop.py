"""The command line against software nobody here wrote: nginx as a TLS reverse proxy in
front of the stand-in (a certificate chain that openssl makes for the test), with its own
error pages, and squid as a forward proxy with basic auth. Each failure is named for who
answered. The servers listen on 127.0.0.1 alone and are stopped by the tests; a test
skips where its server (or openssl) is not installed."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from ferrovane.sdk import cli
from ferrovane.sdk.cli import ExitStatus
from ferrovane.sdk.stand_in_server import StandInServer

USER = "me"
PASSWORD = "QXZq-proxy-0189"
START_WAIT = 60  # seconds for a server to listen: generous, for loaded and emulated machines


def program(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def started(command, port, log):
    """``command`` running until it listens on ``port``; it is stopped after the test."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    until = time.monotonic() + START_WAIT
    while process.poll() is None and time.monotonic() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.1)
    pytest.fail(f"{command[0]} did not listen on port {port}: {stopped(process)[-2000:]} "
                f"{log.read_text()[-2000:] if log.exists() else ''}")


def stopped(process):
    """What ``process`` wrote on stderr, once it is stopped."""
    process.terminate()
    try:
        return process.communicate(timeout=60)[1].decode(errors="replace")
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()[1].decode(errors="replace")


def openssl(directory, *args):
    subprocess.run(["openssl", *map(str, args)], cwd=directory, check=True, capture_output=True)


def certificate_chain(directory):
    """A root CA, an intermediate CA and a server certificate for 127.0.0.1, as a company's
    chain is; ``root.pem`` is what clients trust, ``chain.pem`` what the server sends."""
    program("openssl")
    made = [("root", None, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"),
            ("intermediate", "root", "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n"),
            ("server", "intermediate", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")]
    for name, issuer, extensions in made:
        (directory / f"{name}.ext").write_text(extensions)
        openssl(directory, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}-key.pem", "-subj", f"/CN=interop {name}", "-out", f"{name}.csr")
        signer = ["-signkey", f"{name}-key.pem"] if issuer is None else [
            "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}-key.pem", "-set_serial", str(len(name))]
        openssl(directory, "x509", "-req", "-in", f"{name}.csr", *signer, "-days", "2", "-extfile", f"{name}.ext",
                "-out", f"{name}.pem")
    (directory / "chain.pem").write_text((directory / "server.pem").read_text()
                                         + (directory / "intermediate.pem").read_text())


@pytest.fixture(scope="module")
def stand_in():
    with StandInServer("t0ken", lifetime=None) as server:
        yield server


@pytest.fixture(scope="module")
def nginx(stand_in, tmp_path_factory):
    """The TLS port of an nginx in front of the stand-in; under /down/ its upstream is not
    listening (502), /busy/ answers 503 and under /slow/ its upstream never answers (504)."""
    binary = program("nginx")
    directory = tmp_path_factory.mktemp("nginx")
    certificate_chain(directory)
    port = free_port()
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()  # accepts into its backlog, and never answers
        temp = "\n".join(f"  {kind}_temp_path {directory}/{kind};" for kind in ("client_body", "proxy", "fastcgi",
                                                                               "uwsgi", "scgi"))
        (directory / "nginx.conf").write_text(f"""
{"user root;" if os.geteuid() == 0 else ""}
worker_processes 1;
daemon off;
pid {directory}/nginx.pid;
error_log {directory}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
{temp}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {directory}/chain.pem;
    ssl_certificate_key {directory}/server-key.pem;
    location / {{ proxy_pass {stand_in.url}; }}
    location /down/ {{ proxy_pass http://127.0.0.1:{free_port()}/; }}
    location /busy/ {{ return 503; }}
    location /slow/ {{ proxy_pass http://127.0.0.1:{silent.getsockname()[1]}/; proxy_read_timeout 1s; }}
  }}
}}
""")
        process = started([binary, "-p", str(directory), "-c", str(directory / "nginx.conf")], port,
                          directory / "error.log")
        yield directory, port
        stopped(process)


@pytest.fixture(scope="module")
def squid(tmp_path_factory):
    """The port of a squid that asks for basic auth (``USER``, ``PASSWORD``)."""
    binary = program("squid")
    helper = Path("/usr/lib/squid/basic_ncsa_auth")
    if not helper.exists():
        pytest.skip("squid's basic_ncsa_auth helper is not installed")
    # squid drops root for its own user, which must read these: not under pytest's
    # temporary directories, which only their owner may enter.
    directory = Path(tempfile.mkdtemp(prefix="interop-squid-"))
    user = "proxy" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    hashed = subprocess.run(["openssl", "passwd", "-1", PASSWORD], capture_output=True, text=True, check=True)
    (directory / "passwd").write_text(f"{USER}:{hashed.stdout.strip()}\n")
    port = free_port()
    (directory / "squid.conf").write_text(f"""
http_port 127.0.0.1:{port}
visible_hostname interop
cache_effective_user {user}
pid_filename none
cache_log stdio:{directory}/cache.log
access_log none
cache deny all
shutdown_lifetime 0 seconds
auth_param basic program {helper} {directory}/passwd
acl users proxy_auth REQUIRED
http_access allow users
http_access deny all
""")
    for path in (directory, *directory.iterdir()):
        shutil.chown(path, user)
    try:
        process = started([binary, "-N", "-f", str(directory / "squid.conf")], port, directory / "cache.log")
        yield port
        stopped(process)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch, tmp_path):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
                 "SSL_CERT_FILE", "SSL_CERT_DIR", "NETRC"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))  # an empty system store, unless a test names a file


def run(capsys, server_url, *flags):
    code = cli.main(["--server", server_url, "--token", "t0ken", "--timeout", "60", *flags, "user"])
    out, err = capsys.readouterr()
    assert "Traceback" not in err and "<h1>" not in err and PASSWORD not in err
    return code, out + err


@pytest.mark.parametrize("scheme, path, trust, expected, shown", [
    ("https", "", "--ca-bundle", ExitStatus.SUCCESS, "demo.user"),
    ("https", "", "SSL_CERT_FILE", ExitStatus.SUCCESS, "demo.user"),  # a company root in the system's store
    ("https", "", None, ExitStatus.CONNECTION, "certificate verify failed"),
    ("http", "", "--ca-bundle", ExitStatus.CONNECTION, "refused plain HTTP (400 Bad Request): its port speaks "
                                                       "TLS; use https://127.0.0.1:"),
    ("https", "/down", "--ca-bundle", ExitStatus.SERVER_ERROR, "502 Bad Gateway from a gateway in front of"),
    ("https", "/busy", "--ca-bundle", ExitStatus.SERVER_ERROR, "503 Service Temporarily Unavailable from a gateway"),
    ("https", "/slow", "--ca-bundle", ExitStatus.SERVER_ERROR, "504 Gateway Time-out from a gateway"),
])
def test_behind_nginx(nginx, capsys, monkeypatch, scheme, path, trust, expected, shown):
    directory, port = nginx
    flags = ["--ca-bundle", str(directory / "root.pem")] if trust == "--ca-bundle" else []
    if trust == "SSL_CERT_FILE":
        monkeypatch.setenv(trust, str(directory / "root.pem"))
    code, output = run(capsys, f"{scheme}://127.0.0.1:{port}{path}", *flags)
    assert (code, shown in output) == (expected, True), output
    assert "check the base URL" not in output


@pytest.mark.parametrize("password, server, expected, shown", [
    (PASSWORD, "stand-in", ExitStatus.SUCCESS, "demo.user"),
    ("wrong", "stand-in", ExitStatus.CONNECTION, "refused the request: 407 Proxy Authentication Required"),
    (PASSWORD, "down", ExitStatus.CONNECTION, "it answered 503 Service Unavailable (ERR_CONNECT_FAIL"),
    ("wrong", "nginx", ExitStatus.CONNECTION, "through the proxy: "),  # over CONNECT
])
def test_through_squid(squid, stand_in, request, capsys, monkeypatch, password, server, expected, shown):
    proxy = f"http://{USER}:{password}@127.0.0.1:{squid}"
    monkeypatch.setenv("http_proxy", proxy)
    monkeypatch.setenv("https_proxy", proxy)
    flags = []
    if server == "nginx":
        directory, port = request.getfixturevalue("nginx")
        server_url, flags = f"https://127.0.0.1:{port}", ["--ca-bundle", str(directory / "root.pem")]
    else:
        server_url = stand_in.url if server == "stand-in" else f"http://127.0.0.1:{free_port()}"
    code, output = run(capsys, server_url, *flags)
    assert (code, shown in output) == (expected, True), output
