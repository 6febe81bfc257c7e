"""The command line against software nobody here wrote: nginx as a TLS reverse proxy in
front of the stand-in (a certificate chain made by openssl), with its own error pages, and
squid as a forward proxy with basic auth. Each failure is named for who answered. The
servers listen on 127.0.0.1 only; a test skips where its program is not installed."""

import contextlib
import os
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
from support.sanitizer import UNSANITIZED

PASSWORD = "QXZq-proxy-0189"


def program(name):
    return shutil.which(name, path=f"{os.environ['PATH']}:/usr/sbin:/sbin") or pytest.skip(f"{name} is not installed")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def serving(port, *command):
    """``command`` running once it listens on ``port`` (a generous wait), then stopped."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=UNSANITIZED)
    until = time.monotonic() + 60
    while process.poll() is None and time.monotonic() < until:
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
            break
        time.sleep(0.1)
    try:
        assert process.poll() is None, f"{command[0]} did not start"
        yield
    finally:
        process.terminate()
        try:
            process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()


def certificate_chain(directory):
    """root.pem, the CA that clients trust, and chain.pem, the server's certificate for
    127.0.0.1 and the intermediate CA that signed it, as a company's chain is."""
    authority = "keyUsage=critical,keyCertSign\nbasicConstraints=critical,CA:TRUE"
    for name, issuer, extensions in [("root", None, authority), ("inter", "root", f"{authority},pathlen:0"),
                                     ("server", "inter", "subjectAltName=IP:127.0.0.1")]:
        (directory / f"{name}.ext").write_text(extensions + "\n")
        sign = ["-signkey", "root.key"] if issuer is None else ["-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
                                                                 "-set_serial", str(len(name))]
        for args in (["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      f"{name}.key", "-subj", f"/CN=interop {name}", "-out", f"{name}.csr"],
                     ["x509", "-req", "-in", f"{name}.csr", *sign, "-days", "2", "-extfile", f"{name}.ext", "-out",
                      f"{name}.pem"]):
            subprocess.run([program("openssl"), *args], cwd=directory, check=True, capture_output=True,
                           env=UNSANITIZED)
    (directory / "chain.pem").write_text((directory / "server.pem").read_text() + (directory / "inter.pem").read_text())


@pytest.fixture(scope="module")
def stand_in():
    with StandInServer("t0ken", lifetime=None) as server:
        yield server


@pytest.fixture(scope="module")
def nginx(stand_in, tmp_path_factory):
    """The TLS port of nginx in front of the stand-in; under /down/ its upstream is not
    listening (502), /busy/ answers 503, and under /slow/ its upstream never answers (504)."""
    binary, directory, port = program("nginx"), tmp_path_factory.mktemp("nginx"), free_port()
    certificate_chain(directory)
    temporary = " ".join(f"{kind}_temp_path {directory}/{kind};" for kind in ("client_body", "proxy", "fastcgi",
                                                                            "uwsgi", "scgi"))
    with socket.create_server(("127.0.0.1", 0)) as silent:  # takes connections into its backlog, answers none
        (directory / "nginx.conf").write_text(f"""{"user root;" if os.geteuid() == 0 else ""}
daemon off; pid {directory}/nginx.pid; error_log {directory}/error.log; events {{}}
http {{ access_log off; {temporary}
  server {{ listen 127.0.0.1:{port} ssl; ssl_certificate chain.pem; ssl_certificate_key server.key;
    location / {{ proxy_pass {stand_in.url}; }}
    location /down/ {{ proxy_pass http://127.0.0.1:{free_port()}/; }}
    location /busy/ {{ return 503; }}
    location /slow/ {{ proxy_pass http://127.0.0.1:{silent.getsockname()[1]}/; proxy_read_timeout 1s; }} }} }}
""")
        with serving(port, binary, "-p", str(directory), "-c", "nginx.conf"):
            yield directory, port


@pytest.fixture(scope="module")
def squid():
    """The port of squid, which asks for basic auth (me, ``PASSWORD``)."""
    binary, helper, port = program("squid"), Path("/usr/lib/squid/basic_ncsa_auth"), free_port()
    if not helper.exists():
        pytest.skip("squid's basic_ncsa_auth is not installed")
    user = "proxy" if os.geteuid() == 0 else None  # the user squid drops root for reads its files
    with tempfile.TemporaryDirectory(prefix="interop-squid-") as name:  # pytest's are for their owner alone
        directory = Path(name)
        hashed = subprocess.run([program("openssl"), "passwd", "-1", PASSWORD], capture_output=True, text=True,
                                env=UNSANITIZED)
        (directory / "passwd").write_text(f"me:{hashed.stdout.strip()}\n")
        (directory / "squid.conf").write_text(f"""http_port 127.0.0.1:{port}
visible_hostname interop
{f"cache_effective_user {user}" if user else ""}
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
        for path in [directory, *directory.iterdir()] if user else []:
            shutil.chown(path, user)
        with serving(port, binary, "-N", "-f", str(directory / "squid.conf")):
            yield port


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch, tmp_path):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
                 "SSL_CERT_FILE", "NETRC"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))  # the system's store empty, unless a test fills it


def run(capsys, server_url, *flags):
    code = cli.main(["--server", server_url, "--token", "t0ken", "--timeout", "60", *flags, "user"])
    out, err = capsys.readouterr()
    assert "Traceback" not in err and "<h1>" not in err and PASSWORD not in err and "check the base URL" not in err
    return code, out + err


@pytest.mark.parametrize("url, trust, expected, shown", [
    ("https://{}", "--ca-bundle", ExitStatus.SUCCESS, "demo.user"),
    ("https://{}", "SSL_CERT_FILE", ExitStatus.SUCCESS, "demo.user"),  # a company's root in the system's store
    ("https://{}", None, ExitStatus.CONNECTION, "certificate verify failed"),
    ("http://{}", None, ExitStatus.CONNECTION, "refused plain HTTP (400 Bad Request): its port speaks TLS; use https"),
    ("https://{}/down", "--ca-bundle", ExitStatus.SERVER_ERROR, "502 Bad Gateway from a gateway in front of"),
    ("https://{}/busy", "--ca-bundle", ExitStatus.SERVER_ERROR, "503 Service Temporarily Unavailable from a gateway"),
    ("https://{}/slow", "--ca-bundle", ExitStatus.SERVER_ERROR, "504 Gateway Time-out from a gateway"),
])
def test_behind_nginx(nginx, capsys, monkeypatch, url, trust, expected, shown):
    directory, port = nginx
    if trust == "SSL_CERT_FILE":
        monkeypatch.setenv(trust, str(directory / "root.pem"))
    flags = ["--ca-bundle", str(directory / "root.pem")] if trust == "--ca-bundle" else []
    code, output = run(capsys, url.format(f"127.0.0.1:{port}"), *flags)
    assert (code, shown in output) == (expected, True), output


@pytest.mark.parametrize("password, server, expected, shown", [
    (PASSWORD, "stand-in", ExitStatus.SUCCESS, "demo.user"),
    ("wrong", "stand-in", ExitStatus.CONNECTION, "refused the request: 407 Proxy Authentication Required"),
    (PASSWORD, "down", ExitStatus.CONNECTION, "it answered 503 Service Unavailable (ERR_CONNECT_FAIL"),
    ("wrong", "nginx", ExitStatus.CONNECTION, "through the proxy: "),  # refused over CONNECT
])
def test_through_squid(squid, stand_in, request, capsys, monkeypatch, password, server, expected, shown):
    for name in ("http_proxy", "https_proxy"):
        monkeypatch.setenv(name, f"http://me:{password}@127.0.0.1:{squid}")
    server_url, flags = stand_in.url if server == "stand-in" else f"http://127.0.0.1:{free_port()}", []
    if server == "nginx":
        directory, port = request.getfixturevalue("nginx")
        server_url, flags = f"https://127.0.0.1:{port}", ["--ca-bundle", str(directory / "root.pem")]
    code, output = run(capsys, server_url, *flags)
    assert (code, shown in output) == (expected, True), output
