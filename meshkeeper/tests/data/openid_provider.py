#!/usr/bin/python3
"""A small OpenID 2.0 provider over HTTPS on loopback, built on Debian's
python3-openid server module, for interop tests of our relying party.

  openid_provider.py CERT KEY MODE

MODE: "sha256" (associations as asked), "sha1" (DH-SHA256 refused in favour of
DH-SHA1) or "stateless" (no association at all: assertions are checked with
check_authentication). Prints "port N" once listening. Every checkid is
approved for one test account, with the attribute exchange values and an app
token the account library expects.
"""

import http.server
import ssl
import sys
import urllib.parse

from openid.extensions import ax
from openid.message import OPENID2_NS
from openid.server import server as openid_server
from openid.store.memstore import MemoryStore

AX_NS = 'http://openid.net/srv/ax/1.0'
ECOID = 'interop-0001'
VALUES = {
    'http://axschema.org/contact/email': 'interop@example.org',
    'http://axschema.org/namePerson/first': 'Inter',
    'http://axschema.org/namePerson/last': 'Op',
    'http://axschema.org/token/vexid/v1/korvwkm': 'rpt=interop-token&ts=7200',
}


def xrds(service_type, uri):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<xrds:XRDS xmlns:xrds="xri://$xrds" xmlns="xri://$xrd*($v*2.0)">'
            '<XRD><Service priority="0"><Type>%s</Type><URI>%s</URI></Service></XRD>'
            '</xrds:XRDS>\n' % (service_type, uri))


class Handler(http.server.BaseHTTPRequestHandler):
    provider = None
    base = ''
    mode = 'sha256'

    def log_message(self, fmt, *args):
        sys.stderr.write('provider: ' + (fmt % args) + '\n')

    def reply(self, code, body, content_type, headers=()):
        data = body.encode('utf-8')
        self.send_response(code)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == '/':
            self.reply(200, xrds('http://specs.openid.net/auth/2.0/server', self.base + '/op'),
                       'application/xrds+xml')
        elif path == '/id':
            self.reply(200, xrds('http://specs.openid.net/auth/2.0/signon', self.base + '/op'),
                       'application/xrds+xml')
        else:
            self.reply(404, 'not found\n', 'text/plain')

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        if length > 65536:
            self.reply(413, 'too large\n', 'text/plain')
            return
        body = self.rfile.read(length).decode('utf-8')
        query = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        try:
            request = self.provider.decodeRequest(query)
        except openid_server.ProtocolError as error:
            self.reply(400, error.encodeToKVForm(), 'text/plain')
            return
        if request is None:
            self.reply(400, 'not an OpenID request\n', 'text/plain')
            return
        if request.mode == 'associate':
            refused = (self.mode == 'stateless' or
                       (self.mode == 'sha1' and request.session.session_type == 'DH-SHA256'))
            if refused:
                if self.mode == 'sha1':
                    response = request.answerUnsupported('SHA-256 is not offered',
                                                         'HMAC-SHA1', 'DH-SHA1')
                else:
                    response = request.answerUnsupported('associations are not offered')
            else:
                response = self.provider.handleRequest(request)
        elif request.mode in ('checkid_setup', 'checkid_immediate'):
            self.assert_identity(request)
            return
        else:
            response = self.provider.handleRequest(request)
        answer = self.provider.encodeResponse(response)
        self.reply(answer.code, answer.body, 'text/plain', answer.headers.items())

    def assert_identity(self, request):
        identity = self.base + '/id?id=' + ECOID
        response = request.answer(True, identity=identity, claimed_id=identity)
        # The values in the single-value form ("value.ALIAS"), under the
        # request's own aliases.
        fetch = ax.FetchRequest.fromOpenIDRequest(request)
        if fetch is not None:
            response.fields.namespaces.addAlias(AX_NS, 'ext1')
            response.fields.setArg(AX_NS, 'mode', 'fetch_response')
            for attribute in fetch.iterAttrs():
                if attribute.type_uri in VALUES and attribute.alias:
                    response.fields.setArg(AX_NS, 'type.' + attribute.alias, attribute.type_uri)
                    response.fields.setArg(AX_NS, 'value.' + attribute.alias,
                                           VALUES[attribute.type_uri])
        response.fields.setArg(OPENID2_NS, 'vexidapptoken', 'interop-app-token')
        signed = self.provider.signatory.sign(response)
        self.reply(302, '', 'text/plain', [('Location', signed.encodeToURL())])


def main():
    cert, key, mode = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    httpd = http.server.HTTPServer(('127.0.0.1', 0), Handler)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    port = httpd.server_address[1]
    Handler.base = 'https://localhost:%d' % port
    Handler.mode = mode
    Handler.provider = openid_server.Server(MemoryStore(), Handler.base + '/op')
    print('port %d' % port, flush=True)
    httpd.serve_forever()


if __name__ == '__main__':
    main()
