<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>QApplication</name>
    <message>
        <source>Vantor Tessel</source>
        <translation>Vantor Tessel</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Öffnen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Collect logs</source>
        <translation>Protokolle sammeln</translation>
    </message>
    <message>
        <source>About Vantor Tessel</source>
        <translation>Über Vantor Tessel</translation>
    </message>
    <message>
        <source>Open Vantor Tessel</source>
        <translation>Vantor Tessel öffnen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Trennen</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Verbindung wird hergestellt</translation>
    </message>
    <message>
        <source>Authenticating</source>
        <translation>Authentifizierung</translation>
    </message>
    <message>
        <source>Discovering</source>
        <translation>Suche</translation>
    </message>
    <message>
        <source>Pairing</source>
        <translation>Kopplung</translation>
    </message>
    <message>
        <source>Locked</source>
        <translation>Gesperrt</translation>
    </message>
    <message>
        <source>Incorrect password</source>
        <translation>Falsches Kennwort</translation>
    </message>
    <message>
        <source>Please wait.</source>
        <translation>Bitte warten.</translation>
    </message>
    <message>
        <source>Successfully connected to %1</source>
        <translation>Erfolgreich mit %1 verbunden</translation>
    </message>
    <message>
        <source>The connection has been lost.</source>
        <translation>Die Verbindung wurde unterbrochen.</translation>
    </message>
    <message>
        <source>Enter Device Password (%1/%2)</source>
        <translation>Gerätekennwort eingeben (%1/%2)</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>Can't connect</source>
        <translation>Verbindung nicht möglich</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Abmelden</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Senden</translation>
    </message>
    <message>
        <source>Start On USB Device Connection</source>
        <translation>Beim Anschließen eines USB-Geräts starten</translation>
    </message>
    <message>
        <source>Vantor Tessel</source>
        <translation>Vantor Tessel</translation>
    </message>
    <message numerus="yes">
        <source>You have set up %1 device(s) with Vantor Tessel and this Vantor ID.&lt;br&gt;Choose the device you want to connect to or start again.</source>
        <translation>
            <numerusform>Sie haben %1 Gerät mit Vantor Tessel und dieser Vantor ID eingerichtet.&lt;br&gt;Wählen Sie das Gerät, mit dem Sie sich verbinden möchten, oder beginnen Sie von vorn.</numerusform>
            <numerusform>Sie haben %1 Geräte mit Vantor Tessel und dieser Vantor ID eingerichtet.&lt;br&gt;Wählen Sie das Gerät, mit dem Sie sich verbinden möchten, oder beginnen Sie von vorn.</numerusform>
        </translation>
    </message>
</context>
</TS>
