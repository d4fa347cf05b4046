#!/usr/bin/env python3
"""Reads the version resource, the application manifest and the icon back from a Windows program
(a PE file) and checks them against what the build promises.

  programresources.py --version 0.1.0.0 --company NAME --icon kontovia-exe.ico [--window] [--no-icon] FILE.exe

Prints each field it read; exits 1 naming every check that failed."""
import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
WINDOWS_10_AND_11 = '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'
LANGUAGES = {'040704b0': 'German', '040904b0': 'English'}


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise ValueError('no MZ header')
        pe = struct.unpack_from('<I', data, 0x3c)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            raise ValueError('no PE signature')
        sections, optional_size = struct.unpack_from('<H12xH', data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from('<H', data, optional)[0]
        directories = optional + (112 if magic == 0x20b else 96)
        self.resource_rva, self.resource_size = struct.unpack_from('<II', data, directories + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, vaddr, rawsize, rawptr = struct.unpack_from('<8sIIII', data, table + 40 * i)
            self.sections.append((name.rstrip(b'\0').decode(), vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for _, vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError('RVA %#x in no section' % rva)

    def resources(self):
        """{(type, id, language): bytes} of every resource with a numeric type and id."""
        found = {}
        if not self.resource_rva:
            return found
        base = self.offset(self.resource_rva)

        def walk(directory, path):
            named, numbered = struct.unpack_from('<12xHH', self.data, base + directory)
            for i in range(named + numbered):
                key, target = struct.unpack_from('<II', self.data, base + directory + 16 + 8 * i)
                key = ('name', key) if key & 0x80000000 else key
                if target & 0x80000000:
                    walk(target & 0x7fffffff, path + [key])
                else:
                    rva, size = struct.unpack_from('<II', self.data, base + target)
                    start = self.offset(rva)
                    found[tuple(path + [key])] = self.data[start:start + size]
        walk(0, [])
        return found


def version_block(data, at=0):
    """One block of a VS_VERSIONINFO tree: (key, value bytes, value is text, children)."""
    length, value_length, kind = struct.unpack_from('<HHH', data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b'\0\0':
        key_end += 2
    key = data[at + 6:key_end].decode('utf-16-le')
    position = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[position:position + value_bytes]
    position = (position + value_bytes + 3) & ~3
    children = []
    while position < end:
        child, child_end = version_block(data, position)
        children.append(child)
        position = (child_end + 3) & ~3
    return (key, value, kind == 1, children), end


def text(value):
    return value.decode('utf-16-le').rstrip('\0')


def version_of(ms, ls):
    return '%d.%d.%d.%d' % (ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff)


def check(arguments):
    failures = []

    def expect(condition, message):
        if not condition:
            failures.append(message)

    name = arguments.file.replace('\\', '/').rsplit('/', 1)[-1]
    with open(arguments.file, 'rb') as f:
        resources = PeFile(f.read()).resources()
    by_type = {}
    for key, body in resources.items():
        by_type.setdefault(key[0], []).append((key, body))

    # Version resource.
    versions = by_type.get(RT_VERSION, [])
    expect(len(versions) == 1, 'one version resource, found %d' % len(versions))
    if versions:
        (root_key, fixed, _, children), _ = version_block(versions[0][1])
        expect(root_key == 'VS_VERSION_INFO', 'version resource key %r' % root_key)
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from('<IIIIII', fixed)
        expect(signature == 0xfeef04bd, 'fixed file information signature %#x' % signature)
        print('fixed file version: %s, product version: %s' % (version_of(file_ms, file_ls),
                                                               version_of(product_ms, product_ls)))
        expect(version_of(file_ms, file_ls) == arguments.version, 'fixed file version is not ' + arguments.version)
        expect(version_of(product_ms, product_ls) == arguments.version,
               'fixed product version is not ' + arguments.version)
        tables = {}
        translations = b''
        for key, _, _, blocks in children:
            if key == 'StringFileInfo':
                for table, _, _, strings in blocks:
                    tables[table.lower()] = {k: text(v) for k, v, _, _ in strings}
            elif key == 'VarFileInfo':
                translations = b''.join(v for k, v, _, _ in blocks if k == 'Translation')
        pairs = [struct.unpack_from('<HH', translations, i) for i in range(0, len(translations), 4)]
        print('translations: ' + ', '.join('%04x/%d' % pair for pair in pairs))
        expect((0x0407, 1200) in pairs and (0x0409, 1200) in pairs, 'translations name German and English')
        for table, language in LANGUAGES.items():
            strings = tables.get(table)
            expect(strings is not None, 'no %s string table (%s)' % (language, table))
            if strings is None:
                continue
            for key in sorted(strings):
                print('%s %s: %s' % (language, key, strings[key]))
            expect(strings.get('CompanyName') == arguments.company, '%s CompanyName' % language)
            expect(strings.get('FileVersion') == arguments.version, '%s FileVersion' % language)
            expect(strings.get('ProductVersion') == arguments.version, '%s ProductVersion' % language)
            expect(strings.get('OriginalFilename') == name, '%s OriginalFilename is not %s' % (language, name))
            expect(strings.get('ProductName', '').startswith('Kontovia'), '%s ProductName' % language)
            expect(bool(strings.get('FileDescription')), '%s FileDescription empty' % language)
        german = tables.get('040704b0', {}).get('FileDescription')
        english = tables.get('040904b0', {}).get('FileDescription')
        expect(german != english, 'the German and the English description are the same')

    # Application manifest, resource 1 as Windows reads it for a program.
    manifests = [body for key, body in by_type.get(RT_MANIFEST, []) if key[1] == 1]
    expect(len(manifests) == 1, 'one manifest of id 1, found %d' % len(manifests))
    if manifests:
        root = ElementTree.fromstring(manifests[0])

        def values(tag):
            return [(element.text or '').strip() for element in root.iter() if element.tag.endswith('}' + tag)]
        levels = [e.get('level') for e in root.iter() if e.tag.endswith('}requestedExecutionLevel')]
        systems = [e.get('Id') for e in root.iter() if e.tag.endswith('}supportedOS')]
        print('execution level: %s; supported OS: %s; long paths: %s; code page: %s; DPI: %s %s' % (
            levels, systems, values('longPathAware'), values('activeCodePage'), values('dpiAware'),
            values('dpiAwareness')))
        expect(levels == ['asInvoker'], 'execution level %s' % levels)
        expect(WINDOWS_10_AND_11 in systems, 'Windows 10 and 11 not among the supported systems')
        expect(values('longPathAware') == ['true'], 'longPathAware')
        expect(values('activeCodePage') == ['UTF-8'], 'activeCodePage')
        if arguments.window:
            expect(values('dpiAware') == ['true/pm'], 'dpiAware is not true/pm')
            expect(values('dpiAwareness') and values('dpiAwareness')[0].split(',')[0].strip() == 'PerMonitor',
                   'dpiAwareness is not PerMonitor')
        else:
            expect(not values('dpiAware') and not values('dpiAwareness'), 'a console program declares DPI awareness')

    # Icon: the group's images are those of the icon file, byte for byte.
    groups = by_type.get(RT_GROUP_ICON, [])
    if arguments.no_icon:
        expect(not groups, 'an icon where none belongs')
    else:
        expect(len(groups) == 1, 'one icon group, found %d' % len(groups))
    if groups and arguments.icon and not arguments.no_icon:
        with open(arguments.icon, 'rb') as f:
            icon = f.read()
        count = struct.unpack_from('<H', icon, 4)[0]
        wanted = []
        for i in range(count):
            width, size, offset = struct.unpack_from('<B7xII', icon, 6 + 16 * i)
            wanted.append((width or 256, icon[offset:offset + size]))
        group = groups[0][1]
        images = {key[1]: body for key, body in by_type.get(RT_ICON, [])}
        entries = struct.unpack_from('<H', group, 4)[0]
        got = []
        for i in range(entries):
            width, image_id = struct.unpack_from('<B11xH', group, 6 + 14 * i)
            got.append((width or 256, images.get(image_id)))
        print('icon sizes: ' + ', '.join(str(width) for width, _ in got))
        expect(got == wanted, 'the icon is not %s' % arguments.icon)

    for failure in failures:
        print('FAIL: %s: %s' % (name, failure))
    return not failures


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--version', required=True)
    parser.add_argument('--company', required=True)
    parser.add_argument('--icon')
    parser.add_argument('--no-icon', action='store_true')
    parser.add_argument('--window', action='store_true')
    parser.add_argument('file')
    sys.exit(0 if check(parser.parse_args()) else 1)
