"""The command line in the user's environment: proxy variables, CA bundle variables and
netrc files are honoured or refused as the command line decides, never behind its back."""

import socket
import sys

import pytest

from ferrovane.sdk import cli
from ferrovane.sdk.cli import ExitStatus

# These tests are about what the environment does to the command line's requests.
pytestmark = pytest.mark.accounts_server(shielded=False)

ENVIRONMENT = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NETRC")


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)


@pytest.fixture
def dead_port():
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        return closed.getsockname()[1]


@pytest.mark.parametrize("name, value, shown", [
    ("HTTP_PROXY", "http://[::1", "HTTP_PROXY='http://[::1' is not usable: it is not a URL"),
    ("http_proxy", "http://127.0.0.1:99999", "http_proxy='http://127.0.0.1:99999' is not usable"),
    ("HTTP_PROXY", "htps://proxy.example:3128", "'htps' is not a proxy scheme"),
    ("ALL_PROXY", "socks5h://127.0.0.1:1080", "needs PySocks"),
    # No scheme: requests reads "localhost:" or "me:" as one and cannot use the proxy.
    ("HTTP_PROXY", "localhost:3128", "it has no scheme (http://, https://, socks5://...): write it as "
                                     "http://localhost:3128"),
    # Credentials in the variable are never printed, in whole or in part.
    ("HTTP_PROXY", "http://me:s3cret@[::1", "HTTP_PROXY='http://***@[::1'"),
    ("HTTPS_PROXY", "me:s3cret@proxy.example:8080", "write it as http://***@proxy.example:8080"),
    ("HTTP_PROXY", "http://me:Qx7v/s3cret@proxy.example:3128", "HTTP_PROXY='http://***@proxy.example:3128' is "
                                                              "not usable: its user name or password holds"),
    ("HTTP_PROXY", "http://me:Qx7v#s3cret@proxy.example:3128", "percent-encoded (%2F, %3F, %23)"),
    ("HTTP_PROXY", "http://me:s3cret%E2%82%AC@proxy.example:3128", "holds a character outside Latin-1"),
    ("REQUESTS_CA_BUNDLE", "/no/such/bundle.pem", "REQUESTS_CA_BUNDLE names a CA bundle that does not exist: "
                                                  "'/no/such/bundle.pem'"),
    ("CURL_CA_BUNDLE", "/no/such/bundle.pem", "CURL_CA_BUNDLE names a CA bundle"),
])
def test_unusable_variables_are_named_with_their_value(server, monkeypatch, capsys, name, value, shown):
    monkeypatch.setenv(name, value)
    monkeypatch.setitem(sys.modules, "socks", None)  # PySocks missing, even where tests install it
    code = cli.main(["--server", server.url, "--token", server.token, "user"])
    err = capsys.readouterr().err
    assert code == ExitStatus.USAGE
    assert shown in err and err.count("\n") == 1
    assert "s3cret" not in err and "not a usable server URL" not in err and "Traceback" not in err
    assert server.requests == []


@pytest.mark.parametrize("argv, no_proxy, expected", [
    (["--demo"], None, ExitStatus.SUCCESS),  # the demo's own stand-in is never behind a proxy
    (["--server", "{url}", "--token", "{token}"], "127.0.0.1", ExitStatus.SUCCESS),
    (["--server", "{url}", "--token", "{token}"], None, ExitStatus.CONNECTION),  # the dead proxy is used
])
@pytest.mark.parametrize("variable, scheme", [("HTTP_PROXY", "http"), ("ALL_PROXY", "socks5")])
def test_proxy_variables_are_honoured_with_no_proxy(server, monkeypatch, capsys, dead_port, argv, no_proxy,
                                                    expected, variable, scheme):
    if scheme == "socks5":
        pytest.importorskip("socks", reason="SOCKS proxies need PySocks")
    monkeypatch.setenv(variable, f"{scheme}://127.0.0.1:{dead_port}")
    if no_proxy:
        monkeypatch.setenv("NO_PROXY", no_proxy)
    argv = [arg.format(url=server.url, token=server.token) for arg in argv]
    assert cli.main([*argv, "user"]) == expected
    err = capsys.readouterr().err
    assert ("through the proxy: Connection refused" in err) == (expected == ExitStatus.CONNECTION)


@pytest.mark.parametrize("headers, expected, shown", [
    ({"Server": "tinyproxy/1.11.1", "WWW-Authenticate": 'Basic realm="Tinyproxy"'}, ExitStatus.CONNECTION,
     "the proxy http://***@127.0.0.1:{port} refused the request: 401 Unauthorized (check the user name"),
    ({}, ExitStatus.UNAUTHORIZED, "(check the token from --token)"),  # the server's own 401, which the proxy passed on
])
def test_a_proxys_own_refusal_of_a_plain_request_is_named_as_the_proxys(server, monkeypatch, capsys, dead_port,
                                                                         headers, expected, shown):
    # The stand-in plays the proxy: it answers the request that it is sent in absolute form.
    server.route("GET", "/api/security/v3/user-info", 401, "<html>Unauthorized</html>",
                 {"Content-Type": "text/html", **headers})
    monkeypatch.setenv("http_proxy", server.url.replace("http://", "http://me:s3cret@"))
    assert cli.main(["--server", f"http://127.0.0.1:{dead_port}", "--token", "t", "user"]) == expected
    assert shown.format(port=server.url.rpartition(":")[2]) in capsys.readouterr().err


def test_http_proxy_in_a_cgi_program_is_ignored_with_a_warning(server, monkeypatch, capsys, dead_port):
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{dead_port}")  # a request's Proxy header: httpoxy
    monkeypatch.setenv("REQUEST_METHOD", "GET")
    assert cli.main(["--server", server.url, "--token", server.token, "user"]) == ExitStatus.SUCCESS
    assert "HTTP_PROXY is ignored in a CGI program" in capsys.readouterr().err


@pytest.mark.parametrize("entry", ["machine 127.0.0.1 login someone password secret", "default login x password y"])
@pytest.mark.parametrize("argv", [["--server", "{url}", "--token", "{token}"], ["--demo"]])
def test_a_netrc_file_never_replaces_the_token(server, monkeypatch, capsys, tmp_path, entry, argv):
    netrc = tmp_path / "netrc"
    netrc.write_text(entry + "\n")
    netrc.chmod(0o600)
    monkeypatch.setenv("NETRC", str(netrc))
    monkeypatch.setenv("HOME", str(tmp_path))
    argv = [arg.format(url=server.url, token=server.token) for arg in argv]
    assert cli.main([*argv, "user"]) == ExitStatus.SUCCESS
    assert "demo.user" in capsys.readouterr().out
    if "--server" in argv:
        assert server.requests[-1].headers["Authorization"] == f"Bearer {server.token}"
