#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>

// A deliberately dumb HTTP/1.1 peer on loopback, independent of the agent's and the stand-in's HTTP code: it keeps
// each request exactly as the bytes arrived and answers every one with the same raw response.
class RawHttpCapture : public QObject
{
    Q_OBJECT

public:
    explicit RawHttpCapture(QObject *parent = nullptr);

    QString baseUrl() const;
    void setResponse(const QByteArray &rawResponse) { _response = rawResponse; }
    const QList<QByteArray> &requests() const { return _requests; }

private:
    void onConnection();

    QTcpServer _server;
    QByteArray _response;
    QList<QByteArray> _requests;
};
