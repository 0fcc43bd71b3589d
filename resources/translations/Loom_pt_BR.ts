<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>QApplication</name>
    <message>
        <source>Open</source>
        <translation>Abrir</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fechar</translation>
    </message>
    <message>
        <source>Collect logs</source>
        <translation>Coletar logs</translation>
    </message>
    <message>
        <source>About Vantor Tessel</source>
        <translation>Sobre o Vantor Tessel</translation>
    </message>
    <message>
        <source>Open Vantor Tessel</source>
        <translation>Abrir o Vantor Tessel</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Conectar</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Conectado</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Desconectar</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Desconectado</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Conectando</translation>
    </message>
    <message>
        <source>Authenticating</source>
        <translation>Autenticando</translation>
    </message>
    <message>
        <source>Discovering</source>
        <translation>Descobrindo</translation>
    </message>
    <message>
        <source>Pairing</source>
        <translation>Emparelhando</translation>
    </message>
    <message>
        <source>Locked</source>
        <translation>Bloqueado</translation>
    </message>
    <message>
        <source>Incorrect password</source>
        <translation>Senha incorreta</translation>
    </message>
    <message>
        <source>Please wait.</source>
        <translation>Aguarde.</translation>
    </message>
    <message>
        <source>Successfully connected to %1</source>
        <translation>Conectado com êxito a %1</translation>
    </message>
    <message>
        <source>The connection has been lost.</source>
        <translation>A conexão foi perdida.</translation>
    </message>
    <message>
        <source>Enter Device Password (%1/%2)</source>
        <translation>Digite a senha do dispositivo (%1/%2)</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Versão %1</translation>
    </message>
    <message>
        <source>Can't connect</source>
        <translation>Não é possível conectar</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Entrar</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Sair</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Enviar</translation>
    </message>
</context>
</TS>
