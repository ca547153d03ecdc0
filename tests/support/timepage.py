# A loopback time page for the scripts that run the real program: listens on
# 127.0.0.1, writes its port to PORTFILE once it does, and answers every
# request (as a proxy answers the absolute url) with a page that holds the
# local time of day after the default keyword, then closes. The page is sent
# 100..600 ms into a second, so that a reader of the local clock at its
# arrival reads the same second: the gap is 0. With REQUESTLOG, each request
# line is appended to that file. With TLS_CERT and TLS_KEY in the
# environment it speaks TLS with that certificate instead: an https origin.
#
#   python3 timepage.py PORTFILE [REQUESTLOG]
import os
import socket
import ssl
import sys
import time

server = socket.socket()
# Accepted connections inherit it: the close_notify after the page goes out
# at once instead of waiting for the client's delayed ACK (some 40 ms).
server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
server.bind(("127.0.0.1", 0))
server.listen(4)
if os.environ.get("TLS_CERT"):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.environ["TLS_CERT"], os.environ["TLS_KEY"])
    server = context.wrap_socket(server, server_side=True)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    try:
        conn, _ = server.accept()
    except (ssl.SSLError, OSError):
        continue  # a handshake that failed ends that connection only
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            break
        request += data
    if len(sys.argv) > 2:
        with open(sys.argv[2], "ab") as log:
            log.write(request.split(b"\r\n")[0] + b"\n")
    while not 0.1 <= time.time() % 1 <= 0.6:
        time.sleep(0.02)
    now = time.strftime("%H:%M:%S", time.localtime())
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
                 b'<script>var t = Date.parse("' + now.encode() + b'");</script>\n')
    if isinstance(conn, ssl.SSLSocket):
        # close_notify: the page ends here and was not cut off.
        conn.settimeout(5)
        try:
            conn = conn.unwrap()
        except (ssl.SSLError, OSError):
            pass
    conn.close()
