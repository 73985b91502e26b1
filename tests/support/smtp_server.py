#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the mail sender's tests.

Prints "PORT <n>" once it listens on the given loopback address with a port
of the system's choosing, then serves until killed. Every accepted letter is
written to OUT/<n>.json with what the server saw: the EHLO/HELO name, whether
the connection was encrypted, the login, the envelope and the letter parsed
by Python's own mail parser. AUTH attempts are appended to OUT/auth.log.
"""
import argparse
import asyncio
import base64
import email
import email.policy
import email.utils
from email.header import decode_header, make_header
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

ap = argparse.ArgumentParser()
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--mode", choices=["plain", "starttls", "ssl", "silent"], default="plain")
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--auth", help="USER:PASSWORD that the server accepts")
ap.add_argument("--out", required=True)
ap.add_argument("--refuse-sender")
ap.add_argument("--refuse-recipient")
ap.add_argument("--stall-at", choices=["mail"], help="stop answering at this command")
ap.add_argument("--no-ehlo", action="store_true", help="refuse EHLO so the client must use HELO")
args = ap.parse_args()

count = 0


def is_tls(server, session):
    if session.ssl is not None:
        return True
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if args.stall_at == "mail":
            await asyncio.sleep(3600)
        if args.refuse_sender and address == args.refuse_sender:
            return "550 5.7.1 sender not welcome here"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.refuse_recipient and address == args.refuse_recipient:
            return "550 5.1.1 no such mailbox"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        raw = envelope.original_content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        from_hdr = msg["From"]
        # The classic decoder joins adjacent encoded words as RFC 2047 says
        # (the new parser puts a blank between them inside a name).
        raw_name, from_addr = email.utils.parseaddr(raw_header(raw, b"From"))
        from_name = str(make_header(decode_header(raw_name))) if raw_name else ""
        record = {
            "helo": session.host_name,
            "tls": is_tls(server, session),
            "login": session.auth_data.login.decode() if session.auth_data is not None else None,
            "mailFrom": envelope.mail_from,
            "mailOptions": envelope.mail_options,
            "rcptTos": envelope.rcpt_tos,
            "raw": base64.b64encode(raw).decode(),
            "headerNames": list(msg.keys()),
            "subject": str(msg["Subject"]),
            "fromName": from_name,
            "fromAddr": from_addr,
            "fromDefects": len(from_hdr.defects) if from_hdr else 0,
            "to": str(msg["To"]),
            "date": str(msg["Date"]),
            "contentType": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "body": msg.get_content(),
        }
        tmp = os.path.join(args.out, f"{count}.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.rename(tmp, os.path.join(args.out, f"{count}.json"))
        return "250 OK queued"

    if args.no_ehlo:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.extended_smtp = False
            return ["502 5.5.1 EHLO is not spoken here"]


def raw_header(raw, name):
    """The header's text as it came, unfolded."""
    head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "surrogateescape")
    for line in head.split("\r\n"):
        key, _, value = line.partition(":")
        if key.lower() == name.decode().lower():
            return value.strip()
    return ""


def authenticator(server, session, envelope, mechanism, auth_data):
    with open(os.path.join(args.out, "auth.log"), "a", encoding="utf-8") as f:
        f.write(f"{mechanism} tls={is_tls(server, session)}\n")
    if not args.auth:
        return AuthResult(success=False, handled=False)
    user, _, password = args.auth.partition(":")
    ok = auth_data.login == user.encode() and auth_data.password == password.encode()
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


def tls_context():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


class Silent(asyncio.Protocol):
    """Accepts and never says a word."""

    def connection_made(self, transport):
        self.transport = transport


async def main():
    loop = asyncio.get_running_loop()
    if args.mode == "silent":
        factory = Silent
    else:
        kw = dict(
            enable_SMTPUTF8=True,
            authenticator=authenticator,
            # Implicit TLS is invisible to aiosmtpd's own check, and plain mode
            # must offer AUTH so the client's own refusal can be tested.
            auth_require_tls=(args.mode == "starttls"),
            hostname="test.smtp",
        )
        if args.mode == "starttls":
            kw["tls_context"] = tls_context()

        def factory():
            return SMTP(Handler(), **kw)

    server = await loop.create_server(
        factory, args.host, 0, ssl=tls_context() if args.mode == "ssl" else None
    )
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
