<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>TAboutForm</name>
    <message>
        <source>&lt;h1&gt;Tervane - Host&lt;/h1&gt;</source>
        <translation>&lt;h1&gt;Kolvo - Host&lt;/h1&gt;</translation>
    </message>
    <message>
        <source>About Tervane: Host</source>
        <translation>О программе Колво Хост</translation>
    </message>
</context>
<context>
    <name>TNotificationPanel</name>
    <message>
        <source>&lt;h3&gt;Tervane&lt;/h3&gt;</source>
        <translation>&lt;h3&gt;Колво Хост&lt;/h3&gt;</translation>
    </message>
    <message>
        <source>&lt;a href="https://tervane.invalid/"&gt;tervane.invalid&lt;/a&gt;</source>
        <translation>&lt;a href="https://kolvo.invalid/"&gt;kolvo.invalid&lt;/a&gt;</translation>
    </message>
</context>
</TS>
