<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>TNotificationPanel</name>
    <message>
        <source>&lt;h3&gt;Tervane&lt;/h3&gt;</source>
        <translation>&lt;h3&gt;Колво Хост&lt;/h3&gt;</translation>
    </message>
</context>
</TS>
