/*
 * Listens on a loopback port the system picks, gathers each connection's bytes until a whole
 * request is there, stores them and sends the fixed response before closing. A request is whole
 * once its headers and the body length they announce have arrived.
 */
#include "support/raw_http_capture.h"

#include <QTcpSocket>

RawHttpCapture::RawHttpCapture(QObject *parent)
    : QObject(parent), _response("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                 "Connection: close\r\n\r\n{}")
{
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, &RawHttpCapture::onConnection);
}

QString RawHttpCapture::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

void RawHttpCapture::onConnection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        // Each connection has its own buffer, kept alive by the lambda, since a request may come
        // in several reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            qsizetype contentLength = 0;
            for (const QByteArray &line : buffer->left(headerEnd).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    contentLength = line.mid(15).trimmed().toLongLong();
            // With the blank line at byte 80 and a length of 10, it waits for 94 bytes. Without a
            // Content-Length the body counts as empty.
            if (buffer->size() < headerEnd + 4 + contentLength)
                return;
            _requests.append(*buffer);
            socket->write(_response);
            socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}
