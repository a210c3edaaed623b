#!/usr/bin/python3
"""An SMTP server on loopback for tests (aiosmtpd): plain, STARTTLS or SMTPS, with an
optional required login. Each accepted message is written to OUT/msg-<n>.json with its
envelope, the parsed headers, the text body and the attachments (Base64). Prints
"READY" once it listens and runs until killed."""

import argparse
import base64
import email
import email.policy
import json
import os
import ssl
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Sink:
    def __init__(self, out):
        self.out = out
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        body = message.get_body(preferencelist=("plain",))
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "subject": str(message["Subject"] or ""),
            "from": str(message["From"] or ""),
            "to": str(message["To"] or ""),
            "body": body.get_content() if body is not None else "",
            "authenticated": bool(session.authenticated),
            "attachments": [
                {
                    "name": part.get_filename() or "",
                    "type": part.get_content_type(),
                    "data": base64.b64encode(part.get_content()).decode("ascii"),
                }
                for part in message.iter_attachments()
            ],
        }
        with self.lock:
            self.count += 1
            path = os.path.join(self.out, "msg-%d.json" % self.count)
        with open(path + ".part", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(path + ".part", path)
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--mode", choices=("plain", "starttls", "smtps"), default="plain")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()
    # The plain mode's login on loopback is on purpose.
    warnings.simplefilter("ignore")

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False)

    kwargs = {}
    if args.user:
        kwargs.update(auth_required=True, authenticator=authenticator,
                      auth_require_tls=(args.mode == "starttls"))
    if args.mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    controller = Controller(Sink(args.out), hostname="127.0.0.1", port=args.port,
                            ssl_context=context if args.mode == "smtps" else None,
                            server_hostname="127.0.0.1", **kwargs)
    controller.start()
    print("READY", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
